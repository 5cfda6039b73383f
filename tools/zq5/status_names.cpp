// SPDX-License-Identifier: Apache-2.0
#include "status_names.h"

#include <fmt/format.h>

#include <iterator>

namespace zq5::cli {

namespace {

struct named_code {
  ULONG code;
  const char* name;
  const char* meaning;
};

// GM/T 0016-2012 codes, then the library's vendor codes, which stand for token status words.
constexpr named_code k_status_codes[] = {
#define ZQ5_STATUS(code, meaning) {code, #code, meaning},
    ZQ5_STATUS(SAR_OK, "success") ZQ5_STATUS(SAR_FAIL, "the operation failed") ZQ5_STATUS(
        SAR_UNKNOWNERR, "unknown error") ZQ5_STATUS(SAR_NOTSUPPORTYETERR,
                                                    "not supported") ZQ5_STATUS(SAR_FILEERR,
                                                                                "file error")
        ZQ5_STATUS(SAR_INVALIDHANDLEERR, "invalid handle") ZQ5_STATUS(
            SAR_INVALIDPARAMERR,
            "invalid parameter") ZQ5_STATUS(SAR_READFILEERR,
                                            "reading a file failed") ZQ5_STATUS(SAR_WRITEFILEERR,
                                                                                "writing a file "
                                                                                "failed")
            ZQ5_STATUS(SAR_NAMELENERR, "name too long") ZQ5_STATUS(
                SAR_KEYUSAGEERR,
                "the key may not be used this way") ZQ5_STATUS(SAR_MODULUSLENERR,
                                                               "wrong modulus length")
                ZQ5_STATUS(SAR_NOTINITIALIZEERR, "not initialised") ZQ5_STATUS(
                    SAR_OBJERR,
                    "object error") ZQ5_STATUS(SAR_MEMORYERR,
                                               "out of memory") ZQ5_STATUS(SAR_TIMEOUTERR,
                                                                           "timed out")
                    ZQ5_STATUS(SAR_INDATALENERR, "wrong input length") ZQ5_STATUS(
                        SAR_INDATAERR,
                        "invalid input data") ZQ5_STATUS(SAR_GENRANDERR,
                                                         "random number generation failed")
                        ZQ5_STATUS(SAR_HASHOBJERR, "invalid hash object") ZQ5_STATUS(
                            SAR_HASHERR, "hashing failed") ZQ5_STATUS(SAR_GENRSAKEYERR,
                                                                      "RSA key generation failed")
                            ZQ5_STATUS(SAR_RSAMODULUSLENERR, "wrong RSA modulus length") ZQ5_STATUS(
                                SAR_CSPIMPRTPUBKEYERR,
                                "importing the public key failed") ZQ5_STATUS(SAR_RSAENCERR,
                                                                              "RSA encryption "
                                                                              "failed")
                                ZQ5_STATUS(SAR_RSADECERR, "RSA decryption failed") ZQ5_STATUS(
                                    SAR_HASHNOTEQUALERR,
                                    "the hash values differ") ZQ5_STATUS(SAR_KEYNOTFOUNTERR,
                                                                         "key not found") ZQ5_STATUS(SAR_CERTNOTFOUNTERR,
                                                                                                     "certificate not found")
                                    ZQ5_STATUS(SAR_NOTEXPORTERR, "not exportable") ZQ5_STATUS(
                                        SAR_DECRYPTPADERR,
                                        "wrong padding after "
                                        "decryption") ZQ5_STATUS(SAR_MACLENERR, "wrong MAC length")
                                        ZQ5_STATUS(SAR_BUFFER_TOO_SMALL, "buffer too small") ZQ5_STATUS(
                                            SAR_KEYINFOTYPEERR,
                                            "wrong key information type") ZQ5_STATUS(SAR_NOT_EVENTERR,
                                                                                     "no "
                                                                                     "event: "
                                                                                     "the wait "
                                                                                     "was "
                                                                                     "cancelle"
                                                                                     "d") ZQ5_STATUS(SAR_DEVICE_REMOVED,
                                                                                                     "the token is not present")
                                            ZQ5_STATUS(SAR_PIN_INCORRECT, "wrong PIN") ZQ5_STATUS(
                                                SAR_PIN_LOCKED,
                                                "PIN locked: no tries left")
                                                ZQ5_STATUS(
                                                    SAR_PIN_INVALID,
                                                    "invalid PIN") ZQ5_STATUS(SAR_PIN_LEN_RANGE,
                                                                              "PIN length "
                                                                              "out of range") ZQ5_STATUS(SAR_USER_ALREADY_LOGGED_IN,
                                                                                                         "already logged in")
                                                    ZQ5_STATUS(SAR_USER_PIN_NOT_INITIALIZED,
                                                               "th"
                                                               "e "
                                                               "us"
                                                               "er"
                                                               " P"
                                                               "IN"
                                                               " i"
                                                               "s "
                                                               "no"
                                                               "t "
                                                               "se"
                                                               "t")
                                                        ZQ5_STATUS(SAR_USER_TYPE_INVALID,
                                                                   "invalid PIN type") ZQ5_STATUS(SAR_APPLICATION_NAME_INVALID,
                                                                                                  "invalid application name")
                                                            ZQ5_STATUS(
                                                                SAR_APPLICATION_EXISTS,
                                                                "the application exists "
                                                                "already") ZQ5_STATUS(SAR_USER_NOT_LOGGED_IN,
                                                                                      "not "
                                                                                      "logg"
                                                                                      "ed "
                                                                                      "in "
                                                                                      "or "
                                                                                      "not "
                                                                                      "auth"
                                                                                      "enti"
                                                                                      "cate"
                                                                                      "d") ZQ5_STATUS(SAR_APPLICATION_NOT_EXISTS,
                                                                                                      "application not found")
                                                                ZQ5_STATUS(
                                                                    SAR_FILE_ALREADY_EXIST,
                                                                    "the file exists "
                                                                    "already") ZQ5_STATUS(SAR_NO_ROOM,
                                                                                          "n"
                                                                                          "o"
                                                                                          " "
                                                                                          "r"
                                                                                          "o"
                                                                                          "o"
                                                                                          "m"
                                                                                          " "
                                                                                          "l"
                                                                                          "e"
                                                                                          "f"
                                                                                          "t"
                                                                                          " "
                                                                                          "o"
                                                                                          "n"
                                                                                          " "
                                                                                          "t"
                                                                                          "h"
                                                                                          "e"
                                                                                          " "
                                                                                          "t"
                                                                                          "o"
                                                                                          "k"
                                                                                          "e"
                                                                                          "n") ZQ5_STATUS(SAR_FILE_NOT_EXIST,
                                                                                                          "file not found")
                                                                    ZQ5_STATUS(
                                                                        SAR_REACH_MAX_CONTAINER_COUNT,
                                                                        "no more containers "
                                                                        "allowed") ZQ5_STATUS(SAR_EXT_WRONG_P1P2,
                                                                                              "the "
                                                                                              "toke"
                                                                                              "n "
                                                                                              "answ"
                                                                                              "ered"
                                                                                              " "
                                                                                              "6B00"
                                                                                              ": "
                                                                                              "wron"
                                                                                              "g "
                                                                                              "para"
                                                                                              "mete"
                                                                                              "rs "
                                                                                              "P1 "
                                                                                              "P2")
                                                                        ZQ5_STATUS(
                                                                            SAR_EXT_SW_6A91,
                                                                            "the token "
                                                                            "answered 6A91 "
                                                                            "or 6A94") ZQ5_STATUS(SAR_EXT_SW_6E02,
                                                                                                  "the token "
                                                                                                  "answered "
                                                                                                  "6E02")
                                                                            ZQ5_STATUS(
                                                                                SAR_EXT_SW_6A9A,
                                                                                "the "
                                                                                "token "
                                                                                "answer"
                                                                                "ed "
                                                                                "6A9A")
                                                                                ZQ5_STATUS(
                                                                                    SAR_EXT_SW_6F01,
                                                                                    "th"
                                                                                    "e "
                                                                                    "to"
                                                                                    "ke"
                                                                                    "n "
                                                                                    "an"
                                                                                    "sw"
                                                                                    "er"
                                                                                    "ed"
                                                                                    " 6"
                                                                                    "F0"
                                                                                    "1 "
                                                                                    "or"
                                                                                    " 6"
                                                                                    "F0"
                                                                                    "D")
                                                                                    ZQ5_STATUS(
                                                                                        SAR_EXT_SW_6F02,
                                                                                        "the token "
                                                                                        "answered "
                                                                                        "6F02 or "
                                                                                        "6F0C")
                                                                                        ZQ5_STATUS(
                                                                                            SAR_EXT_SW_6F09,
                                                                                            "the "
                                                                                            "token "
                                                                                            "answer"
                                                                                            "ed "
                                                                                            "6F09")
                                                                                            ZQ5_STATUS(
                                                                                                SAR_EXT_SW_6F0A,
                                                                                                "th"
                                                                                                "e "
                                                                                                "to"
                                                                                                "ke"
                                                                                                "n "
                                                                                                "an"
                                                                                                "sw"
                                                                                                "er"
                                                                                                "ed"
                                                                                                " 6"
                                                                                                "F0"
                                                                                                "A")
                                                                                                ZQ5_STATUS(
                                                                                                    SAR_EXT_SW_6F0B,
                                                                                                    "the token answered 6F0B")
#undef ZQ5_STATUS
};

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

status_description describe_status(ULONG status) {
  for (const auto& c : k_status_codes) {
    if (c.code == status) return {c.name, c.meaning};
  }
  return {fmt::format("0x{:08X}", status), "a status code this tool does not know"};
}

std::string status_text(ULONG status) {
  const status_description d = describe_status(status);
  if (d.name.rfind("0x", 0) == 0) return fmt::format("{}: {}", d.name, d.meaning);
  return fmt::format("{} (0x{:08X}): {}", d.name, status, d.meaning);
}

status_description describe_status_word(unsigned sw) {
  for (const auto& w : k_status_words) {
    if (w.sw == sw) return {w.name, w.meaning};
  }
  const unsigned low = sw & 0xFFu;
  // The words that carry a number in their second byte.
  if ((sw & 0xFF00u) == 0x6100u) {
    return {"SW_MORE_DATA", fmt::format("success; {} more bytes to fetch", low == 0 ? 256 : low)};
  }
  if ((sw & 0xFFF0u) == 0x63C0u) {
    const unsigned tries = sw & 0x0Fu;
    return {"SW_VERIFY_FAILED",
            fmt::format("verification failed; {} {} left", tries, tries == 1 ? "try" : "tries")};
  }
  if ((sw & 0xFF00u) == 0x6C00u) {
    return {"SW_WRONG_LE",
            fmt::format("wrong expected length; {} bytes available", low == 0 ? 256 : low)};
  }
  return {"SW_UNKNOWN", "a status word this tool does not know"};
}

std::string status_word_text(unsigned sw) {
  const status_description d = describe_status_word(sw);
  return fmt::format("{} ({:04X}): {}", d.name, sw, d.meaning);
}

}  // namespace zq5::cli
