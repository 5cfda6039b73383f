// SPDX-License-Identifier: Apache-2.0
// The public key of a container's signing or exchange key pair, as the blob of its algorithm.
#pragma once

#include "frame/result.h"
#include "zelvar_q5/skf_types.h"

namespace zq5::skf {

// An SM2 key gives an ECCPUBLICKEYBLOB (132 bytes), an RSA key an RSAPUBLICKEYBLOB (268 bytes).
frame::result export_public_key(HCONTAINER container, BOOL sign, BYTE* blob, ULONG* length);

}  // namespace zq5::skf
