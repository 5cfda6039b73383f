// SPDX-License-Identifier: Apache-2.0
#include "status_names.h"

#include <fmt/format.h>

#include <iterator>

namespace zq5::cli {

namespace {

// Turns numeric results into a name and a plain meaning for messages, for two separate number
// spaces: the library's status codes and the two-byte status words a token answers with. Each has
// a constant table, a describe function that scans it from the top, and a text function that joins
// name, number and meaning on one line. Status words that carry a count in their low bits are
// worked out by rule after the table misses. Numbers that match nothing still give a description,
// so callers need no error path.
struct named_code {
  ULONG code;
  const char* name;
  const char* meaning;
};

// GM/T 0016-2012 codes, then the library's vendor codes, which stand for token status words.
constexpr named_code k_status_codes[] = {
    {SAR_OK, "SAR_OK", "success"},
    {SAR_FAIL, "SAR_FAIL", "the operation failed"},
    {SAR_UNKNOWNERR, "SAR_UNKNOWNERR", "unknown error"},
    {SAR_NOTSUPPORTYETERR, "SAR_NOTSUPPORTYETERR", "not supported"},
    {SAR_FILEERR, "SAR_FILEERR", "file error"},
    {SAR_INVALIDHANDLEERR, "SAR_INVALIDHANDLEERR", "invalid handle"},
    {SAR_INVALIDPARAMERR, "SAR_INVALIDPARAMERR", "invalid parameter"},
    {SAR_READFILEERR, "SAR_READFILEERR", "reading a file failed"},
    {SAR_WRITEFILEERR, "SAR_WRITEFILEERR", "writing a file failed"},
    {SAR_NAMELENERR, "SAR_NAMELENERR", "name too long"},
    {SAR_KEYUSAGEERR, "SAR_KEYUSAGEERR", "the key may not be used this way"},
    {SAR_MODULUSLENERR, "SAR_MODULUSLENERR", "wrong modulus length"},
    {SAR_NOTINITIALIZEERR, "SAR_NOTINITIALIZEERR", "not initialised"},
    {SAR_OBJERR, "SAR_OBJERR", "object error"},
    {SAR_MEMORYERR, "SAR_MEMORYERR", "out of memory"},
    {SAR_TIMEOUTERR, "SAR_TIMEOUTERR", "timed out"},
    {SAR_INDATALENERR, "SAR_INDATALENERR", "wrong input length"},
    {SAR_INDATAERR, "SAR_INDATAERR", "invalid input data"},
    {SAR_GENRANDERR, "SAR_GENRANDERR", "random number generation failed"},
    {SAR_HASHOBJERR, "SAR_HASHOBJERR", "invalid hash object"},
    {SAR_HASHERR, "SAR_HASHERR", "hashing failed"},
    {SAR_GENRSAKEYERR, "SAR_GENRSAKEYERR", "RSA key generation failed"},
    {SAR_RSAMODULUSLENERR, "SAR_RSAMODULUSLENERR", "wrong RSA modulus length"},
    {SAR_CSPIMPRTPUBKEYERR, "SAR_CSPIMPRTPUBKEYERR", "importing the public key failed"},
    {SAR_RSAENCERR, "SAR_RSAENCERR", "RSA encryption failed"},
    {SAR_RSADECERR, "SAR_RSADECERR", "RSA decryption failed"},
    {SAR_HASHNOTEQUALERR, "SAR_HASHNOTEQUALERR", "the hash values differ"},
    {SAR_KEYNOTFOUNTERR, "SAR_KEYNOTFOUNTERR", "key not found"},
    {SAR_CERTNOTFOUNTERR, "SAR_CERTNOTFOUNTERR", "certificate not found"},
    {SAR_NOTEXPORTERR, "SAR_NOTEXPORTERR", "not exportable"},
    {SAR_DECRYPTPADERR, "SAR_DECRYPTPADERR", "wrong padding after decryption"},
    {SAR_MACLENERR, "SAR_MACLENERR", "wrong MAC length"},
    {SAR_BUFFER_TOO_SMALL, "SAR_BUFFER_TOO_SMALL", "buffer too small"},
    {SAR_KEYINFOTYPEERR, "SAR_KEYINFOTYPEERR", "wrong key information type"},
    {SAR_NOT_EVENTERR, "SAR_NOT_EVENTERR", "no event: the wait was cancelled"},
    {SAR_DEVICE_REMOVED, "SAR_DEVICE_REMOVED", "the token is not present"},
    {SAR_PIN_INCORRECT, "SAR_PIN_INCORRECT", "wrong PIN"},
    {SAR_PIN_LOCKED, "SAR_PIN_LOCKED", "PIN locked: no tries left"},
    {SAR_PIN_INVALID, "SAR_PIN_INVALID", "invalid PIN"},
    {SAR_PIN_LEN_RANGE, "SAR_PIN_LEN_RANGE", "PIN length out of range"},
    {SAR_USER_ALREADY_LOGGED_IN, "SAR_USER_ALREADY_LOGGED_IN", "already logged in"},
    {SAR_USER_PIN_NOT_INITIALIZED, "SAR_USER_PIN_NOT_INITIALIZED", "the user PIN is not set"},
    {SAR_USER_TYPE_INVALID, "SAR_USER_TYPE_INVALID", "invalid PIN type"},
    {SAR_APPLICATION_NAME_INVALID, "SAR_APPLICATION_NAME_INVALID", "invalid application name"},
    {SAR_APPLICATION_EXISTS, "SAR_APPLICATION_EXISTS", "the application exists already"},
    {SAR_USER_NOT_LOGGED_IN, "SAR_USER_NOT_LOGGED_IN", "not logged in or not authenticated"},
    {SAR_APPLICATION_NOT_EXISTS, "SAR_APPLICATION_NOT_EXISTS", "application not found"},
    {SAR_FILE_ALREADY_EXIST, "SAR_FILE_ALREADY_EXIST", "the file exists already"},
    {SAR_NO_ROOM, "SAR_NO_ROOM", "no room left on the token"},
    {SAR_FILE_NOT_EXIST, "SAR_FILE_NOT_EXIST", "file not found"},
    {SAR_REACH_MAX_CONTAINER_COUNT, "SAR_REACH_MAX_CONTAINER_COUNT", "no more containers allowed"},
    {SAR_EXT_WRONG_P1P2, "SAR_EXT_WRONG_P1P2", "the token answered 6B00: wrong parameters P1 P2"},
    {SAR_EXT_SW_6A91, "SAR_EXT_SW_6A91", "the token answered 6A91 or 6A94"},
    {SAR_EXT_SW_6E02, "SAR_EXT_SW_6E02", "the token answered 6E02"},
    {SAR_EXT_SW_6A9A, "SAR_EXT_SW_6A9A", "the token answered 6A9A"},
    {SAR_EXT_SW_6F01, "SAR_EXT_SW_6F01", "the token answered 6F01 or 6F0D"},
    {SAR_EXT_SW_6F02, "SAR_EXT_SW_6F02", "the token answered 6F02 or 6F0C"},
    {SAR_EXT_SW_6F09, "SAR_EXT_SW_6F09", "the token answered 6F09"},
    {SAR_EXT_SW_6F0A, "SAR_EXT_SW_6F0A", "the token answered 6F0A"},
    {SAR_EXT_SW_6F0B, "SAR_EXT_SW_6F0B", "the token answered 6F0B"},
};

// Same layout as the table above, but for status words, with the two bytes as one number: 0x6A82
// is 6A followed by 82. Names need not be unique: 0x6A8C and 0x6A95 are both SW_KEY_NOT_FOUND, and
// only the number tells them apart.
struct named_word {
  unsigned sw;
  const char* name;
  const char* meaning;
};

// ISO/IEC 7816-4 status words, and the token's own ones that the library maps to status codes.
constexpr named_word k_status_words[] = {
    {0x9000, "SW_OK", "success"},
    {0x6400, "SW_EXECUTION_ERROR", "execution error, nothing changed"},
    {0x6581, "SW_MEMORY_FAILURE", "memory failure"},
    {0x6700, "SW_WRONG_LENGTH", "wrong length"},
    {0x6881, "SW_LOGICAL_CHANNEL_NOT_SUPPORTED", "logical channel not supported"},
    {0x6882, "SW_SECURE_MESSAGING_NOT_SUPPORTED", "secure messaging not supported"},
    {0x6883, "SW_LAST_COMMAND_EXPECTED", "the last command of the chain was expected"},
    {0x6884, "SW_CHAINING_NOT_SUPPORTED", "command chaining not supported"},
    {0x6982, "SW_SECURITY_STATUS_NOT_SATISFIED", "not logged in or not authenticated"},
    {0x6983, "SW_AUTHENTICATION_BLOCKED", "authentication blocked: no tries left"},
    {0x6984, "SW_REFERENCE_DATA_UNUSABLE", "the referenced data cannot be used"},
    {0x6985, "SW_CONDITIONS_NOT_SATISFIED", "conditions of use not satisfied"},
    {0x6986, "SW_COMMAND_NOT_ALLOWED", "command not allowed"},
    {0x6987, "SW_SM_DATA_MISSING", "secure messaging data missing"},
    {0x6988, "SW_SM_DATA_INCORRECT", "secure messaging data incorrect"},
    {0x6A80, "SW_WRONG_DATA", "wrong parameters in the command data"},
    {0x6A81, "SW_FUNCTION_NOT_SUPPORTED", "function not supported"},
    {0x6A82, "SW_FILE_NOT_FOUND", "file or application not found"},
    {0x6A83, "SW_RECORD_NOT_FOUND", "record not found"},
    {0x6A84, "SW_NOT_ENOUGH_MEMORY", "not enough memory on the token"},
    {0x6A86, "SW_WRONG_P1P2", "wrong parameters P1 P2"},
    {0x6A88, "SW_DATA_NOT_FOUND", "referenced data or application not found"},
    {0x6A89, "SW_APPLICATION_EXISTS", "the application exists already"},
    {0x6A8B, "SW_APPLICATION_NOT_FOUND", "application not found"},
    {0x6A8C, "SW_KEY_NOT_FOUND", "key not found"},
    {0x6A91, "SW_TOKEN_6A91", "a token-specific refusal (the library reports SAR_EXT_SW_6A91)"},
    {0x6A92, "SW_FILE_EXISTS", "the file exists already"},
    {0x6A93, "SW_FILE_NOT_EXIST", "file not found"},
    {0x6A94, "SW_TOKEN_6A94", "a token-specific refusal (the library reports SAR_EXT_SW_6A91)"},
    {0x6A95, "SW_KEY_NOT_FOUND", "key not found"},
    {0x6A96, "SW_CERTIFICATE_NOT_FOUND", "certificate not found"},
    {0x6A98, "SW_HASH_MISMATCH", "the hash values differ"},
    {0x6A9A, "SW_TOKEN_6A9A", "a token-specific refusal (the library reports SAR_EXT_SW_6A9A)"},
    {0x6A9E, "SW_LIST_CONTINUES", "more entries follow: ask again"},
    {0x6B00, "SW_WRONG_P1P2_OFFSET", "wrong parameters P1 P2 (an offset outside the data)"},
    {0x6D00, "SW_INS_NOT_SUPPORTED", "instruction not supported"},
    {0x6E00, "SW_CLA_NOT_SUPPORTED", "class not supported"},
    {0x6E01, "SW_BUFFER_TOO_SMALL", "the answer does not fit the buffer"},
    {0x6E02, "SW_TOKEN_6E02", "a token-specific refusal (the library reports SAR_EXT_SW_6E02)"},
    {0x6F00, "SW_NO_DIAGNOSIS", "failed, no precise diagnosis"},
    {0x6F01, "SW_TOKEN_6F01", "a token-specific refusal (the library reports SAR_EXT_SW_6F01)"},
    {0x6F02, "SW_TOKEN_6F02", "a token-specific refusal (the library reports SAR_EXT_SW_6F02)"},
    {0x6F09, "SW_TOKEN_6F09", "a token-specific refusal (the library reports SAR_EXT_SW_6F09)"},
    {0x6F0A, "SW_TOKEN_6F0A", "a token-specific refusal (the library reports SAR_EXT_SW_6F0A)"},
    {0x6F0B, "SW_TOKEN_6F0B", "a token-specific refusal (the library reports SAR_EXT_SW_6F0B)"},
    {0x6F0C, "SW_TOKEN_6F0C", "a token-specific refusal (the library reports SAR_EXT_SW_6F02)"},
    {0x6F0D, "SW_TOKEN_6F0D", "a token-specific refusal (the library reports SAR_EXT_SW_6F01)"},
};

}  // namespace

// The first entry with an equal code wins, so if two constants ever shared a value, the earlier
// row would be shown.
status_description describe_status(ULONG status) {
  for (const auto& c : k_status_codes) {
    if (c.code == status) return {c.name, c.meaning};
  }
  // The number itself serves as the name here, as 0x and at least eight hex digits. status_text
  // recognises an unknown code by this form, so the two must change together.
  return {fmt::format("0x{:08X}", status), "a status code this tool does not know"};
}

// Gives, for example, "SAR_OK (0x00000000): success".
std::string status_text(ULONG status) {
  const status_description d = describe_status(status);
  // rfind with position 0 tests only the start of the name. Names in the table begin with SAR_, so
  // a leading "0x" means the code was not found, and its number is already in the name; the other
  // format would print it twice.
  if (d.name.rfind("0x", 0) == 0) return fmt::format("{}: {}", d.name, d.meaning);
  return fmt::format("{} (0x{:08X}): {}", d.name, status, d.meaning);
}

// Looks for an exact match first, then for the families that carry a number. No table row lies in
// 61xx, 63Cx or 6Cxx, so the order hides nothing today; a row added there would take precedence
// over the computed text.
status_description describe_status_word(unsigned sw) {
  for (const auto& w : k_status_words) {
    if (w.sw == sw) return {w.name, w.meaning};
  }
  // The second byte: 0x10 for 0x6110.
  const unsigned low = sw & 0xFFu;
  // The words that carry a number in their second byte.
  if ((sw & 0xFF00u) == 0x6100u) {
    // The count is one byte, and zero stands for 256: 0x6110 reads as 16 more bytes, 0x6100 as
    // 256.
    return {"SW_MORE_DATA", fmt::format("success; {} more bytes to fetch", low == 0 ? 256 : low)};
  }
  // The mask keeps three hex digits and leaves the last as the counter, so 0x63C2 means 2 tries
  // and 0x63C0 none. A word such as 0x6300 does not match and ends up as unknown.
  if ((sw & 0xFFF0u) == 0x63C0u) {
    const unsigned tries = sw & 0x0Fu;
    // The noun follows the count: 0x63C1 gives "1 try left", 0x63C0 gives "0 tries left".
    return {"SW_VERIFY_FAILED",
            fmt::format("verification failed; {} {} left", tries, tries == 1 ? "try" : "tries")};
  }
  // The second byte is the length that is available, with zero again read as 256: 0x6C20 gives 32
  // bytes.
  if ((sw & 0xFF00u) == 0x6C00u) {
    return {"SW_WRONG_LE",
            fmt::format("wrong expected length; {} bytes available", low == 0 ? 256 : low)};
  }
  // Unlike describe_status, the name holds no number here, so a caller that uses the description
  // alone must show the word itself.
  return {"SW_UNKNOWN", "a status word this tool does not know"};
}

// Prints the number for known and unknown words alike, so no test of the name is needed. 0x6A82
// becomes "SW_FILE_NOT_FOUND (6A82): file or application not found"; the four digits are padded
// with zeros and carry no 0x.
std::string status_word_text(unsigned sw) {
  const status_description d = describe_status_word(sw);
  return fmt::format("{} ({:04X}): {}", d.name, sw, d.meaning);
}

}  // namespace zq5::cli
