// The file exports: small named byte arrays inside the open application.
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "device/registry.h"
#include "device/trace.h"
#include "objects/file_commands.h"
#include "objects/object_limits.h"
#include "skf.h"

using namespace qvskf;

// Every argument is checked before the one card command is sent, so a bad argument creates
// nothing. The order of the checks decides which error a caller sees when several arguments are
// wrong: a zero size is reported before a bad name, and a bad name before a size that is too
// large.
extern "C" ULONG SKF_CALL SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                                         ULONG ulReadRights, ULONG ulWriteRights) {
  ExportTrace trace("SKF_CreateFile");
  if (hApplication == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ApplicationSlot> app = FindApplication(hApplication);
  if (app == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!app->IsOpen()) return trace.Fail(ERR_APPLICATION_NOT_OPEN, __LINE__);
  if (szFileName == nullptr || ulFileSize == 0) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const std::size_t name_length = BoundedLength(szFileName, kMaxFileNameLength);
  // An empty name is refused here, and the upper limit also protects the padding in
  // CreateFileCommand, which subtracts the length from 32.
  if (name_length == 0 || name_length > kMaxFileNameLength) return trace.Fail(SAR_NAMELENERR, __LINE__);
  // The limit itself is excluded: 8191 passes and 8192 gives ERR_FILE_TOO_LARGE.
  if (ulFileSize >= kFileSizeLimit) return trace.Fail(ERR_FILE_TOO_LARGE, __LINE__);
  // Rights must equal one of the five known values. Other combinations of account bits are refused
  // here and do not reach the card.
  if (!IsKnownRights(ulReadRights)) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (!IsKnownRights(ulWriteRights)) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (ULONG rv = CreateFileCommand(*app->device, app->ApplicationId(), std::string_view(szFileName, name_length),
                                   ulFileSize, ulReadRights, ulWriteRights);
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  return trace.Ok();
}

// Sends the delete command without first asking whether the file exists; a status the card returns
// for a missing name is passed on as the result.
extern "C" ULONG SKF_CALL SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
  ExportTrace trace("SKF_DeleteFile");
  if (hApplication == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ApplicationSlot> app = FindApplication(hApplication);
  if (app == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!app->IsOpen()) return trace.Fail(ERR_APPLICATION_NOT_OPEN, __LINE__);
  if (szFileName == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // BoundedLength looks at no more than 33 bytes, so a result of 33 means too long and the
  // string's real end is not searched for.
  const std::size_t name_length = BoundedLength(szFileName, kMaxFileNameLength);
  if (name_length > kMaxFileNameLength) return trace.Fail(SAR_NAMELENERR, __LINE__);
  if (ULONG rv = DeleteFileCommand(*app->device, app->ApplicationId(), std::string_view(szFileName, name_length));
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  return trace.Ok();
}

// A null szFileList asks for the list's size. pulSize may not be null, because the enumeration
// rule reads and writes through it in both modes.
extern "C" ULONG SKF_CALL SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
  ExportTrace trace("SKF_EnumFiles");
  if (hApplication == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ApplicationSlot> app = FindApplication(hApplication);
  if (app == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!app->IsOpen()) return trace.Fail(ERR_APPLICATION_NOT_OPEN, __LINE__);
  if (pulSize == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (ULONG rv = EnumFilesCommand(*app->device, app->ApplicationId(), szFileList, pulSize); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  return trace.Ok();
}

// Combines two sources: the size and rights come from the card, the name from the caller's own
// argument, since the card's answer does not contain it. *pFileInfo is written only after the
// command has succeeded.
extern "C" ULONG SKF_CALL SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
  ExportTrace trace("SKF_GetFileInfo");
  if (hApplication == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ApplicationSlot> app = FindApplication(hApplication);
  if (app == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!app->IsOpen()) return trace.Fail(ERR_APPLICATION_NOT_OPEN, __LINE__);
  if (szFileName == nullptr || pFileInfo == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const std::size_t name_length = BoundedLength(szFileName, kMaxFileNameLength);
  if (name_length > kMaxFileNameLength) return trace.Fail(SAR_NAMELENERR, __LINE__);
  FileInfo info{};
  if (ULONG rv = GetFileInfoCommand(*app->device, app->ApplicationId(), std::string_view(szFileName, name_length),
                                    info);
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  // A 32-character name fills the field and leaves no terminator.
  std::memset(pFileInfo->FileName, 0, sizeof pFileInfo->FileName);
  // The length was capped at 32 above, and the field was zeroed first so that a shorter name
  // leaves no old bytes behind it.
  std::memcpy(pFileInfo->FileName, szFileName, name_length);
  pFileInfo->FileSize = info.size;
  pFileInfo->ReadRights = info.read_rights;
  pFileInfo->WriteRights = info.write_rights;
  return trace.Ok();
}

// Uses two card commands: the first fetches the file's size to check the requested range, the
// second reads. On entry *pulOutLen is the capacity of pbOutData, on success the number of bytes
// received. If the first command fails, *pulOutLen keeps its value; a card refusal of the second
// sets it to 0.
extern "C" ULONG SKF_CALL SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                                       BYTE* pbOutData, ULONG* pulOutLen) {
  ExportTrace trace("SKF_ReadFile");
  if (hApplication == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ApplicationSlot> app = FindApplication(hApplication);
  if (app == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!app->IsOpen()) return trace.Fail(ERR_APPLICATION_NOT_OPEN, __LINE__);
  // There is no size query: the caller names the bytes it wants and gives room for them.
  if (szFileName == nullptr || ulSize == 0 || pbOutData == nullptr || pulOutLen == nullptr) {
    return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  }
  const std::size_t name_length = BoundedLength(szFileName, kMaxFileNameLength);
  if (name_length > kMaxFileNameLength) return trace.Fail(SAR_NAMELENERR, __LINE__);
  const std::string_view name(szFileName, name_length);
  FileInfo info{};
  if (ULONG rv = GetFileInfoCommand(*app->device, app->ApplicationId(), name, info); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  // The sum is formed in 64 bits because it could wrap in 32: offset 0xFFFFFFFF plus size 2 would
  // become 1 and pass. A range may end exactly at the file's end: in a file of 100 bytes, offset
  // 90 with size 10 passes and size 11 is refused.
  if (std::uint64_t{ulOffset} + ulSize > info.size) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // Offset and size travel in 16 bits; a card that reports a larger file cannot be read past that.
  if (ulOffset > kMaxFileField || ulSize > kMaxFileField) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // Both casts are exact after the check above. The capacity in *pulOutLen is compared only once
  // the answer is in, and against the bytes the card sent, not against ulSize.
  if (ULONG rv = ReadFileCommand(*app->device, app->ApplicationId(), name, static_cast<std::uint16_t>(ulOffset),
                                 static_cast<std::uint16_t>(ulSize), pbOutData, pulOutLen);
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  return trace.Ok();
}

// Overwrites bytes inside the size the file already has; a write cannot make it longer. As in
// SKF_ReadFile, the size is fetched from the card first, so each successful write costs two
// commands.
extern "C" ULONG SKF_CALL SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                                        ULONG ulSize) {
  ExportTrace trace("SKF_WriteFile");
  if (hApplication == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ApplicationSlot> app = FindApplication(hApplication);
  if (app == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!app->IsOpen()) return trace.Fail(ERR_APPLICATION_NOT_OPEN, __LINE__);
  // A write of zero bytes is an error here, not a call that succeeds without effect.
  if (szFileName == nullptr || pbData == nullptr || ulSize == 0) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  const std::size_t name_length = BoundedLength(szFileName, kMaxFileNameLength);
  if (name_length > kMaxFileNameLength) return trace.Fail(SAR_NAMELENERR, __LINE__);
  const std::string_view name(szFileName, name_length);
  FileInfo info{};
  if (ULONG rv = GetFileInfoCommand(*app->device, app->ApplicationId(), name, info); rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  // The same 64-bit range check as for reading: with a size of 100, offset 96 takes at most 4
  // bytes.
  if (std::uint64_t{ulOffset} + ulSize > info.size) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // Offset and length travel in 16 bits: a truncated offset would write the wrong bytes.
  if (ulOffset > kMaxFileField || ulSize > kMaxFileField) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // All the data goes into a single command. The 0xFFFF check above also covers WriteFileCommand,
  // which narrows the data length to 16 bits without a test.
  if (ULONG rv = WriteFileCommand(*app->device, app->ApplicationId(), name, static_cast<std::uint16_t>(ulOffset),
                                  std::span<const std::uint8_t>(pbData, ulSize));
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  return trace.Ok();
}
