// SPDX-License-Identifier: Apache-2.0
#include "frame/status.h"

#include <algorithm>
#include <array>
#include <utility>

namespace zq5::frame {

// Translates status words into status codes by binary search in a constant table whose order is
// checked at compile time. The last word is kept in a plain global that starts as success, so
// mapping it before a word has been stored gives SAR_OK.
std::uint32_t last_status_word = SW_SUCCESS;

namespace {

struct mapping {
  std::uint32_t status_word;
  ULONG status;
};

// Sorted by status word for binary search.
constexpr std::array<mapping, 33> k_mappings{{
    {0x6581, SAR_UNKNOWNERR},
    {0x6700, SAR_INDATALENERR},
    {0x6982, SAR_USER_NOT_LOGGED_IN},
    {0x6983, SAR_PIN_LOCKED},
    {0x6984, SAR_INDATAERR},
    {0x6A80, SAR_INVALIDPARAMERR},
    {0x6A81, SAR_NOTSUPPORTYETERR},  // an algorithm the token does not have (SM1, SSF33)
    {0x6A84, SAR_NO_ROOM},
    {0x6A86, SAR_UNKNOWNERR},
    {0x6A88, SAR_APPLICATION_NOT_EXISTS},
    {0x6A89, SAR_APPLICATION_EXISTS},
    {0x6A8B, SAR_APPLICATION_NOT_EXISTS},
    {0x6A8C, SAR_KEYNOTFOUNTERR},
    {0x6A91, SAR_EXT_SW_6A91},
    {0x6A92, SAR_FILE_ALREADY_EXIST},
    {0x6A93, SAR_FILE_NOT_EXIST},
    {0x6A94, SAR_EXT_SW_6A91},
    {0x6A95, SAR_KEYNOTFOUNTERR},
    {0x6A96, SAR_CERTNOTFOUNTERR},
    {0x6A98, SAR_HASHNOTEQUALERR},
    {0x6A9A, SAR_EXT_SW_6A9A},
    {0x6B00, SAR_EXT_WRONG_P1P2},
    {0x6E00, SAR_UNKNOWNERR},
    {0x6E01, SAR_BUFFER_TOO_SMALL},
    {0x6E02, SAR_EXT_SW_6E02},
    {0x6F01, SAR_EXT_SW_6F01},
    {0x6F02, SAR_EXT_SW_6F02},
    {0x6F09, SAR_EXT_SW_6F09},
    {0x6F0A, SAR_EXT_SW_6F0A},
    {0x6F0B, SAR_EXT_SW_6F0B},
    {0x6F0C, SAR_EXT_SW_6F02},
    {0x6F0D, SAR_EXT_SW_6F01},
    {0x9000, SAR_OK},
}};

// An entry added out of order stops the build; otherwise the search could miss words that are
// listed. Equal neighbours pass this check, and the lookup would then return the first.
static_assert(std::is_sorted(k_mappings.begin(), k_mappings.end(),
                             [](const mapping& a, const mapping& b) {
                               return a.status_word < b.status_word;
                             }));

}  // namespace

ULONG map_status_word(std::uint32_t status_word) {
  const auto* it =
      std::lower_bound(k_mappings.begin(), k_mappings.end(), status_word,
                       [](const mapping& m, std::uint32_t word) { return m.status_word < word; });
  // The search stops at the first entry not below the word, so a hit needs the equality test:
  // 0x6A85 lands on 0x6A86 and gives SAR_FAIL. 0x9001 lands on the end, which must be ruled out
  // before the entry is read.
  if (it != k_mappings.end() && it->status_word == status_word) return it->status;
  return SAR_FAIL;
}

}  // namespace zq5::frame
