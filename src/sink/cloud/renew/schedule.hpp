#pragma once

#include <filesystem>
#include <chrono>
#include <optional>

#include "sink/cloud/renew/renew.hpp"

namespace tarvane_embed::sink::cloud::renew {

// The middle of the validity of the first certificate in the file, in whole seconds.
Result<Instant> renewal_time_from_cert(const std::filesystem::path& path);

// The next renewal is due no sooner than this after a renewal, whatever the endpoint says.
inline constexpr std::chrono::seconds shortest_renewal_interval{60};

// The endpoint's next due time, bounded: no later than a tenth of the new certificate's validity
// before its end (when its validity is known), and no sooner than the shortest interval after
// `renewed_at`.
Instant bound_renew_after(Instant proposed, Instant renewed_at, std::optional<Instant> not_before,
                          std::optional<Instant> not_after);

}  // namespace tarvane_embed::sink::cloud::renew
