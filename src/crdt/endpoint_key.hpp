#pragma once

// This device's endpoint key: the Ed25519 secret whose public half is the device's id on the
// network. It is kept in "endpoint-key.json" in the data directory as a compact array of its 32
// bytes, in a file only its owner can read. The key is never logged.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "util/crypto.hpp"

namespace vorn::crdt {

inline constexpr const char* kEndpointKeyFile = "endpoint-key.json";

using EndpointKey = util::Ed25519KeyPair;
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

// Fills 32 bytes from `random` and makes the key pair of them.
EndpointKey generate_endpoint_key(const RandomSource& random);

// Reads the stored key; makes and stores a new one when the file is missing, unparseable or
// not 32 bytes; returns a temporary key, leaving the file alone, when it exists but cannot be
// read. Never fails.
EndpointKey load_or_create_endpoint_key(const std::filesystem::path& data_dir);

}  // namespace vorn::crdt
