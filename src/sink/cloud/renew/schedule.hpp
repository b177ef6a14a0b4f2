#pragma once

#include <filesystem>
#include <chrono>
#include <optional>

#include "sink/cloud/renew/renew.hpp"

namespace tarvane_embed::sink::cloud::renew {

// The expiry (notAfter) of the first certificate in the PEM file at `path`.
Result<Instant> cert_not_after(const std::filesystem::path& path);

// The middle of the validity of the first certificate in the file, in whole seconds.
Result<Instant> renewal_time_from_cert(const std::filesystem::path& path);

// After a renewal the next one is due no sooner than a tenth of the new certificate's validity,
// capped at the longer interval, and never sooner than the shorter one, whatever the endpoint says:
// a misbehaving endpoint gets at most a renewal an hour out of a certificate that lives ten hours
// or longer.
inline constexpr std::chrono::seconds shortest_renewal_interval{60};
inline constexpr std::chrono::seconds renewal_interval_floor_cap{3600};

// The endpoint's next due time, bounded: no later than a tenth of the new certificate's validity
// before its end (when its validity is known), and no sooner than the floor above after
// `renewed_at` (the cap when the validity is not known).
Instant bound_renew_after(Instant proposed, Instant renewed_at, std::optional<Instant> not_before,
                          std::optional<Instant> not_after);

}  // namespace tarvane_embed::sink::cloud::renew
