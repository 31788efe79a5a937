/*
 * Builds the application context in one pass and later derives from it the content security policy
 * for a served page. build_app_context fills the caller's object and keeps a pointer to the asset
 * table. policy_for then reads that table to add script digests to the stored policy text. The
 * build has to come first, because policy_for reads both the policy and the table from the
 * context.
 */
#include "app_context.hpp"

#include "acl.hpp"
#include "version.hpp"

#ifndef VORN_DOWNLOAD_SITE
#define VORN_DOWNLOAD_SITE "https://vorn.app/"
#endif
#ifndef VORN_APP_LINK_HOST
#define VORN_APP_LINK_HOST "vorn.app"
#endif
#ifndef VORN_UPDATE_PUBKEY
#define VORN_UPDATE_PUBKEY ""
#endif

namespace vorn::desktop {

namespace {

// Reads up to three dot-separated numbers and stops at the first other character: "1.12.3-beta"
// gives 1, 12 and 3. Parts that are missing stay 0.
SemVer parse_semver(std::string_view v) {
  SemVer s;
  std::uint64_t* parts[3] = {&s.major, &s.minor, &s.patch};
  std::size_t i = 0;
  for (char c : v) {
    if (c == '.') {
      // Stops at a third dot, before `parts` could be indexed past its last entry.
      if (++i == 3) break;
    } else if (c >= '0' && c <= '9') {
      *parts[i] = *parts[i] * 10 + static_cast<std::uint64_t>(c - '0');
    } else {
      break;
    }
  }
  return s;
}

}  // namespace

bool build_app_context(AppContext& c, const AssetTable& assets, bool fail) {
  // Returns before any field is written, so a failed build leaves the caller's context as it was.
  if (fail) return false;
  c.product_name = "Vorn";
  c.version = kVersion;
  c.identifier = "io.vorn.app";
  // Derived from the version text, so it must follow that assignment.
  c.semver = parse_semver(c.version);
  c.authors = "you";
  c.description = "A local-first collaborative workspace";
  c.window = WindowConfig{};
  const std::string scheme(kPageScheme);
  // The page scheme also appears as a host name, "vornapp.localhost", and the policy admits it
  // over http and https as well as the bare scheme.
  const std::string host = scheme + "." + std::string(kPageHost);
  c.csp = "default-src 'self' " + scheme + ": http://" + host + " https://" + host +
          " http://localhost:1420 http://localhost:3000 'unsafe-inline' 'unsafe-eval' asset: http://asset.localhost "
          "https://asset.localhost data:; script-src 'self' 'unsafe-eval' asset: http://asset.localhost "
          "https://asset.localhost";
  c.asset_scope = {"$APPDATA/extensions/**"};
  c.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                  "icons/icon.icns", "icons/icon.ico",    "icons/icon.png"};
  util::Json plugins = util::Json::object();
  plugins["cli"] = util::Json::parse(R"({"args":[{"index":1,"multiple":true,"name":"paths","takesValue":true}]})");
  plugins["deep-link"] = util::Json::object();
  plugins["deep-link"]["desktop"] = util::Json::parse(R"({"schemes":["vorn"]})");
  util::Json mobile = util::Json::object();
  mobile["host"] = VORN_APP_LINK_HOST;
  mobile["pathPrefix"] = util::Json::array({"/"});
  plugins["deep-link"]["mobile"] = util::Json::array({mobile});
  plugins["updater"] = util::Json::object();
  plugins["updater"]["endpoints"] = util::Json::array({std::string(VORN_DOWNLOAD_SITE) + "downloads/latest.json"});
  plugins["updater"]["pubkey"] = VORN_UPDATE_PUBKEY;
  plugins["updater"]["windows"] = util::Json::parse(R"({"installMode":"passive"})");
  c.plugins = std::move(plugins);
  c.granted_commands = granted_command_keys();
  // Only the address is kept, so the table must outlive the context.
  c.assets = &assets;
  return true;
}

std::string policy_for(const AppContext& c, std::string_view path) {
  std::string policy = c.csp;
  if (c.assets == nullptr) return policy;
  // Digests are appended to the end of the text and so join its last directive. That is
  // "script-src" as the policy is built above; a directive placed after it would take the digests
  // instead.
  for (const auto& d : c.assets->global_digests) policy += " " + d;
  auto it = c.assets->page_digests.find(path);
  if (it != c.assets->page_digests.end()) {
    for (const auto& d : it->second) policy += " " + d;
  }
  return policy;
}

}  // namespace vorn::desktop
