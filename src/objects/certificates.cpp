// The certificate exports: one signing and one exchange certificate per container.
#include <cstdint>
#include <span>

#include "device/registry.h"
#include "device/trace.h"
#include "objects/container_commands.h"
#include "objects/container_owner.h"
#include "objects/object_limits.h"
#include "skf.h"

using namespace qvskf;

// Resolves the handle to a container and then to its device, checks the arguments and sends the
// certificate in one command. Handle errors are reported before argument errors.
extern "C" ULONG SKF_CALL SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                                ULONG ulCertLen) {
  ExportTrace trace("SKF_ImportCertificate");
  if (hContainer == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ContainerSlot> container = FindContainer(hContainer);
  if (container == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  // A closed container is an invalid handle here, whereas SKF_CloseApplication accepts a closed
  // slot as success.
  if (!container->IsOpen()) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  DeviceNode* node = ContainerDevice(*container);
  if (node == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (pbCert == nullptr || ulCertLen == 0) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // Must come before the cast to one byte below, which keeps only the low 8 bits: an unchecked
  // 0x101 would turn into 1.
  if (!IsSignFlag(bSignFlag)) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  // Too long a certificate is reported as lack of room, not as a bad parameter, and nothing is
  // sent.
  if (ulCertLen > kMaxCertificateLength) return trace.Fail(SAR_NO_ROOM, __LINE__);
  if (ULONG rv = ImportCertificateCommand(*node, container->application->ApplicationId(), container->container_id,
                                          static_cast<std::uint8_t>(bSignFlag),
                                          std::span<const std::uint8_t>(pbCert, ulCertLen));
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  return trace.Ok();
}

// A null pbCert asks for the size only, so it is not refused. Otherwise *pulCertLen holds the
// buffer's capacity on entry, and on success it holds the certificate's length.
extern "C" ULONG SKF_CALL SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                                ULONG* pulCertLen) {
  ExportTrace trace("SKF_ExportCertificate");
  if (hContainer == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  const Pinned<ContainerSlot> container = FindContainer(hContainer);
  if (container == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (!container->IsOpen()) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  DeviceNode* node = ContainerDevice(*container);
  if (node == nullptr) return trace.Fail(SAR_INVALIDHANDLEERR, __LINE__);
  if (pulCertLen == nullptr) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (!IsSignFlag(bSignFlag)) return trace.Fail(SAR_INVALIDPARAMERR, __LINE__);
  if (ULONG rv = ExportCertificateCommand(*node, container->application->ApplicationId(), container->container_id,
                                          static_cast<std::uint8_t>(bSignFlag), pbCert, pulCertLen);
      rv != SAR_OK) {
    return trace.Fail(rv, __LINE__);
  }
  return trace.Ok();
}
