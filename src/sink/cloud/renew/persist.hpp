#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "runtime/secret.hpp"
#include "sink/cloud/renew/renew.hpp"

namespace tarvane_embed::sink::cloud::renew {

struct StagedWrite {
    std::filesystem::path staged;
    std::filesystem::path target;
};

struct RenewalWrite {
    std::filesystem::path target;
    SecretText content;  // may hold the key: wiped when it goes, and as it grows
    bool secret = false;  // created 0600

    // Writes the content completely under the staged name next to the target and flushes it.
    Result<StagedWrite> stage() const;
};

// The staged name of a target: ".<name>.renewing-<pid>" in the target's directory.
Result<std::filesystem::path> staged_path(const std::filesystem::path& target);

// Tries a staged identity (the configuration with the staged files in place of the targets); an
// error means the cloud refused it.
using Prove = std::function<Result<void>(const config::CloudConfig& staged)>;

// Replaces key, certificate and CA files with the renewed set. The answer's certificate must parse
// and hold the new key's public key, the staged set must load and its CA file verify the server
// the answer came from, and `prove` (when given) must not find it refused, or nothing is touched. Settings that name one file get one write
// holding their parts. All files are staged and flushed before any target changes; every target
// is kept as a second link first; a record of the commit lets an interrupted replacement be
// completed at the next start; a failed rename puts the replaced targets back.
//
// `commit` (when given) is asked once, just before the commit record makes the replacement one
// that must be finished: false abandons it there, with every target untouched and the staged files
// gone, so that whoever waits for the result and has given up owns the outcome.
using CommitGate = std::function<bool()>;
Result<void> persist_renewal(const config::CloudConfig& cloud, std::string_view private_key_pem,
                             const RenewResponse& response, const PersistStep& step = {}, const Prove& prove = {},
                             const CommitGate& commit = {});

}  // namespace tarvane_embed::sink::cloud::renew
