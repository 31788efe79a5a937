#pragma once

// Deleting inside a space while keeping its metadata in step: the manifest entry goes, the older
// CRDT blob goes, the file goes to the space's trash.

#include <expected>
#include <map>
#include <string>

#include "app.hpp"
#include "trash.hpp"

namespace vorn::desktop::commands {

// The content hashes (hex) of the texts the sync engine's actors held for the files a deletion
// ends, by relative path; the deletion records take them.
using HeldHashes = std::map<std::string, std::string>;

// Blocking (manifest lock, disk work): run it on the blocking pool. Emits
// "workspace-file-deleted" with the full path on success.
std::expected<void, std::string> delete_file_in_space(FrontendEmitter& emitter, const std::string& space_path,
                                                      const std::string& space_id, const std::string& relative,
                                                      const BlobStore* blob_store, trash::TrashCause cause,
                                                      const HeldHashes& held_hashes = {});

}  // namespace vorn::desktop::commands
