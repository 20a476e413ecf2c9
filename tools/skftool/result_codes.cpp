// result_codes.cpp - names of the result codes that skf.h defines.
#include "result_codes.h"

#include <cstdio>
#include <iterator>

#include "tool.h"

namespace skftool {
namespace {

// Turns the library's numeric result codes into the text of error messages. Check passes a failing
// code to LibraryFailure, which joins the attempted step, DescribeCode's wording and a hint into
// one message and ends in Failure. DescribeCode looks for a named code first, then a card status
// word, then a fingerprint status, and falls back to the bare number. HintFor is separate from
// that: it says what the user can do next, and has an answer for only some codes.
struct NamedCode {
  ULONG code;
  const char* name;
};

// The # operator turns the macro's argument into its spelling, so the number and the printed name
// come from one word and cannot drift apart.
#define SKFTOOL_CODE(name) {name, #name}
constexpr NamedCode kNames[] = {
    SKFTOOL_CODE(SAR_OK),
    SKFTOOL_CODE(SAR_FAIL),
    SKFTOOL_CODE(SAR_UNKNOWNERR),
    SKFTOOL_CODE(SAR_NOTSUPPORTYETERR),
    SKFTOOL_CODE(SAR_FILEERR),
    SKFTOOL_CODE(SAR_INVALIDHANDLEERR),
    SKFTOOL_CODE(SAR_INVALIDPARAMERR),
    SKFTOOL_CODE(SAR_READFILEERR),
    SKFTOOL_CODE(SAR_WRITEFILEERR),
    SKFTOOL_CODE(SAR_NAMELENERR),
    SKFTOOL_CODE(SAR_KEYUSAGEERR),
    SKFTOOL_CODE(SAR_MODULUSLENERR),
    SKFTOOL_CODE(SAR_NOTINITIALIZEERR),
    SKFTOOL_CODE(SAR_OBJERR),
    SKFTOOL_CODE(SAR_MEMORYERR),
    SKFTOOL_CODE(SAR_TIMEOUTERR),
    SKFTOOL_CODE(SAR_INDATALENERR),
    SKFTOOL_CODE(SAR_INDATAERR),
    SKFTOOL_CODE(SAR_GENRANDERR),
    SKFTOOL_CODE(SAR_HASHOBJERR),
    SKFTOOL_CODE(SAR_HASHERR),
    SKFTOOL_CODE(SAR_GENRSAKEYERR),
    SKFTOOL_CODE(SAR_RSAMODULUSLENERR),
    SKFTOOL_CODE(SAR_CSPIMPRTPUBKEYERR),
    SKFTOOL_CODE(SAR_RSAENCERR),
    SKFTOOL_CODE(SAR_RSADECERR),
    SKFTOOL_CODE(SAR_HASHNOTEQUALERR),
    SKFTOOL_CODE(SAR_KEYNOTFOUNDERR),
    SKFTOOL_CODE(SAR_CERTNOTFOUNDERR),
    SKFTOOL_CODE(SAR_NOTEXPORTERR),
    SKFTOOL_CODE(SAR_DECRYPTPADERR),
    SKFTOOL_CODE(SAR_MACLENERR),
    SKFTOOL_CODE(SAR_BUFFER_TOO_SMALL),
    SKFTOOL_CODE(SAR_KEYINFOTYPEERR),
    SKFTOOL_CODE(SAR_NOT_EVENTERR),
    SKFTOOL_CODE(SAR_DEVICE_REMOVED),
    SKFTOOL_CODE(SAR_PIN_INCORRECT),
    SKFTOOL_CODE(SAR_PIN_LOCKED),
    SKFTOOL_CODE(SAR_PIN_INVALID),
    SKFTOOL_CODE(SAR_PIN_LEN_RANGE),
    SKFTOOL_CODE(SAR_USER_ALREADY_LOGGED_IN),
    SKFTOOL_CODE(SAR_USER_PIN_NOT_INITIALIZED),
    SKFTOOL_CODE(SAR_USER_TYPE_INVALID),
    SKFTOOL_CODE(SAR_APPLICATION_NAME_INVALID),
    SKFTOOL_CODE(SAR_APPLICATION_EXISTS),
    SKFTOOL_CODE(SAR_USER_NOT_LOGGED_IN),
    SKFTOOL_CODE(SAR_APPLICATION_NOT_EXISTS),
    SKFTOOL_CODE(SAR_FILE_ALREADY_EXIST),
    SKFTOOL_CODE(SAR_NO_ROOM),
    SKFTOOL_CODE(SAR_FILE_NOT_EXIST),
    SKFTOOL_CODE(SAR_REACH_MAX_CONTAINER_COUNT),
    SKFTOOL_CODE(SAR_CONTAINER_EXISTS),
    SKFTOOL_CODE(SAR_CONTAINER_NOT_EXISTS),
    SKFTOOL_CODE(TRANSPORT_ERR_BAD_TAG),
    SKFTOOL_CODE(TRANSPORT_ERR_LENGTH),
    SKFTOOL_CODE(TRANSPORT_ERR_SEND),
    SKFTOOL_CODE(TRANSPORT_ERR_RECEIVE),
    SKFTOOL_CODE(ERR_FILE_TOO_LARGE),
    SKFTOOL_CODE(ERR_APPLICATION_NOT_OPEN),
    SKFTOOL_CODE(FINGER_ERR_BAD_LEAD),
    SKFTOOL_CODE(FINGER_ERR_HEADER_CHECK),
    SKFTOOL_CODE(FINGER_ERR_SUM_CHECK),
    SKFTOOL_CODE(FINGER_ERR_BAD_COMMAND),
};
#undef SKFTOOL_CODE

// Status words the library hands back unmapped are 0x0000SW1SW2.
constexpr ULONG kStatusWordMask = 0xFFFF0000u;
// The low four bits of a 63Cx status carry the tries left, so the mask drops them before the
// comparison with 0x63C0.
constexpr ULONG kRetriesWordMask = 0xFFF0u;
constexpr ULONG kRetriesWord = 0x63C0u;

// Compared with the whole code, so an entry matches one status word exactly. The 63Cx family
// varies in its last digit and is therefore handled apart from this table.
struct Meaning {
  ULONG status_word;
  const char* text;
};
// The card's answers, in words.
constexpr Meaning kMeanings[] = {
    {0x6300, "wrong device key"},
    {0x6581, "the card could not write its memory"},
    {0x6700, "wrong length"},
    {0x6982, "access denied"},
    {0x6983, "PIN blocked"},
    {0x6985, "conditions of use not satisfied"},
    {0x6988, "secure messaging wrong"},
    {0x6A80, "wrong data"},
    {0x6A82, "no such file"},
    {0x6A84, "not enough memory on the card"},
    {0x6A86, "wrong parameters"},
    {0x6A88, "no such key or object open"},
    {0x6A89, "the application exists"},
    {0x6A8B, "no such application"},
    {0x6A8C, "no such session key"},
    {0x6A91, "no such container"},
    {0x6A92, "the file exists"},
    {0x6A99, "algorithm not supported"},
    {0x6B00, "offset or length outside the file"},
    {0x6D00, "command not supported (a blank card takes only initialisation)"},
    {0x6E00, "class not supported"},
    {0x6E02, "the container exists"},
};

}  // namespace

// The hex value is part of every answer, so a code without a name or meaning can still be looked
// up.
std::string DescribeCode(ULONG code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  for (const NamedCode& named : kNames) {
    if (named.code == code) return std::string(named.name) + " (" + hex + ")";
  }
  // An upper half of zero marks a card status: 0x00006A82 gives "card status 6A82 (0x00006A82), no
  // such file". SAR_OK is zero too, but the name table has already answered for it.
  if ((code & kStatusWordMask) == 0) {
    char sw[8];
    std::snprintf(sw, sizeof sw, "%04X", static_cast<unsigned>(code));
    std::string text = std::string("card status ") + sw + " (" + hex + ")";
    // 0x63C2 masks to 0x63C0 and leaves 2 tries. 0x6300 masks to 0x6300, so it is not taken for a
    // wrong PIN and gets its meaning from the table.
    if ((code & kRetriesWordMask) == kRetriesWord) {
      const ULONG tries = code & 0x0Fu;
      return text + ", wrong PIN, " + std::to_string(tries) + (tries == 1 ? " try left" : " tries left");
    }
    for (const Meaning& m : kMeanings) {
      if (m.status_word == code) return text + ", " + m.text;
    }
    return text;
  }
  // The fingerprint module's status, combined with 0x0E000000.
  static const char* const kFingerMeanings[] = {
      nullptr,
      "no finger on the sensor",
      "no match: the finger is not enrolled",
      "enrolment step out of order",
      "another finger than at the first step",
      "every finger number is in use",
      "no finger with that number",
      "malformed packet",
      "the finger is already enrolled",
      "the module could not store the finger",
  };
  // The low half is the index into the table. Zero is excluded because its entry is a null
  // pointer, which must not be appended to a string; the upper bound keeps later numbers out, so 1
  // to 9 are described and the rest fall through to the bare code.
  if ((code & 0xFFFF0000u) == FINGER_ERR_BASE && (code & 0xFFFFu) > 0 && (code & 0xFFFFu) < std::size(kFingerMeanings)) {
    return std::string("fingerprint status ") + hex + ", " + kFingerMeanings[code & 0xFFFFu];
  }
  return std::string("code ") + hex;
}

// The same trouble can arrive as a library code or as a raw card status, so such pairs share one
// hint. An empty result means there is no advice to add.
std::string HintFor(ULONG code) {
  switch (code) {
    case SAR_PIN_LOCKED:
    case 0x6983:
      return "PIN blocked: `skftool pin unblock` sets a new user PIN with the administrator PIN";
    case SAR_PIN_LEN_RANGE:
      return "a PIN has 6 to 13 characters";
    case SAR_USER_NOT_LOGGED_IN:
      return "needs the user PIN";
    case 0x6982:
      return "the key's access rights do not allow it without the PIN or device authentication it asks for";
    case 0x6300:
      return "the device key is wrong (the factory key of a fresh key is 1234567812345678: --factory-key)";
    case 0x6D00:
      return "a blank key needs `skftool initcard` first";
    case SAR_APPLICATION_NOT_EXISTS:
    case 0x6A8B:
      return "`skftool apps` lists the applications; --app chooses one";
    case SAR_CONTAINER_NOT_EXISTS:
    case 0x6A91:
      return "`skftool containers` lists them; `skftool keygen NAME` makes one with a key pair";
    case SAR_DEVICE_REMOVED:
    case TRANSPORT_ERR_SEND:
    case TRANSPORT_ERR_RECEIVE:
      return "the key stopped answering: was it pulled out?";
    default:
      return "";
  }
}

void LibraryFailure(const std::string& what, ULONG code, const std::string& hint) {
  std::string message = what + ": " + DescribeCode(code);
  // A hint from the caller replaces the general one, since the caller knows more about the step
  // that failed. With neither, the message ends after the code; otherwise it reads like "sign:
  // SAR_USER_NOT_LOGGED_IN (...); needs the user PIN", with the hex value in the brackets.
  const std::string text = hint.empty() ? HintFor(code) : hint;
  if (!text.empty()) message += "; " + text;
  Failure(message);
}

// Returns only for SAR_OK, so callers can use a call's results on the next line without testing
// the code again.
void Check(const std::string& what, ULONG code, const std::string& hint) {
  if (code != SAR_OK) LibraryFailure(what, code, hint);
}

}  // namespace skftool
