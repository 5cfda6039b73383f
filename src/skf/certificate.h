// SPDX-License-Identifier: Apache-2.0
// Certificates of a container: imported in a command chain, exported in pages, deleted. The
// signing flag picks the signing slot (nonzero) or the exchange slot (zero).
#pragma once

#include <cstddef>

#include "frame/result.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::skf {

// The longest certificate the export can collect; a longer one is not imported either.
inline constexpr std::size_t k_max_certificate = 16384;

frame::result import_certificate(HCONTAINER container, BOOL sign, const BYTE* certificate,
                                 ULONG length);
frame::result export_certificate(HCONTAINER container, BOOL sign, BYTE* certificate, ULONG* length);
frame::result delete_certificate(HCONTAINER container, BOOL sign);

}  // namespace zq5::skf
