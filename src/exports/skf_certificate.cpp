// SPDX-License-Identifier: Apache-2.0
// Exports of the certificates of a container.
#include "frame/call_frame.h"
#include "skf/certificate.h"
#include "zelvar_q5/skf.h"

using zq5::frame::framed_call;
namespace skf = zq5::skf;

extern "C" {

// bSignFlag picks the signing or the encryption certificate of the container, so exporting or
// deleting an imported certificate takes the same flag.
ULONG ZQ5_API SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                    ULONG ulCertLen) {
  return framed_call(
      [&] { return skf::import_certificate(hContainer, bSignFlag, pbCert, ulCertLen); });
}

// The length is a pointer here, unlike in the import: it brings in the room at pbCert and takes
// back the certificate's length.
ULONG ZQ5_API SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                    ULONG* pulCertLen) {
  return framed_call(
      [&] { return skf::export_certificate(hContainer, bSignFlag, pbCert, pulCertLen); });
}

ULONG ZQ5_API SKF_DeleteCertificate(HCONTAINER hContainer, BOOL bSignFlag) {
  return framed_call([&] { return skf::delete_certificate(hContainer, bSignFlag); });
}

}  // extern "C"
