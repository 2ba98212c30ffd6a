#pragma once

#include "Accounts.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qel::localservice {

// What the service keeps in its data folder between starts: the account and its sessions.
struct ServiceState {
    std::optional<Account> account;
    std::vector<Tokens> sessions;
};

// Where the state lives in the service's data folder.
std::filesystem::path stateFileIn(const std::filesystem::path& dataDir);
// The state of an earlier start; empty when there is none or it cannot be read.
ServiceState loadState(const std::filesystem::path& file);
// False, with a log line, when the file cannot be written.
bool saveState(const std::filesystem::path& file, const Account& account,
               const std::vector<Tokens>& sessions);

// Holds the data folder for this process alone until it exits (the kernel drops the lock with
// the process, so a crashed service leaves nothing that blocks the next). Returns false when
// another service holds it; throws std::runtime_error when the lock file cannot be opened.
bool lockDataFolder(const std::filesystem::path& dataDir);

// Writes the whole file under a temporary name and renames it into place, so a reader never
// sees half of it; only the owner may read it. Throws std::runtime_error on failure.
void writePrivateFile(const std::filesystem::path& path, const std::string& content);

} // namespace qel::localservice
