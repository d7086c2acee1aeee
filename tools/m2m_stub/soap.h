// The platform's side of enviaLecturaGSM: strict checking of an upload request, the service
// description and the answers the stub can give.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace m2mstub {

inline constexpr std::string_view kSoap12Envelope = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kOperation = "enviaLecturaGSM";

// What could be read from a request (also from one that was refused).
struct UploadFields {
  std::string ns, action, nserie, codinst, fecha, utc, llamante, recibe;
};

struct Validation {
  bool ok = false;
  std::string detail;  // why it was refused
  UploadFields fields;
};

// Checks a POSTed request against the SOAP 1.2 binding of enviaLecturaGSM for any of
// `namespaces`; the first fault found is reported.
Validation ValidateUpload(std::string_view content_type, std::string_view body,
                          const std::vector<std::string>& namespaces);

// The WSDL 1.1 description, with `target_ns` and the ports at "http://" + `host` + the path.
std::string WsdlDocument(const std::string& target_ns, const std::string& host);
// A SOAP 1.2 envelope carrying the operation's response with `value`.
std::string ResponseEnvelope(const std::string& ns, int64_t value);
// A SOAP 1.2 Fault; `sender` chooses the code soap:Sender over soap:Receiver.
std::string FaultEnvelope(bool sender, const std::string& reason);
// A response cut short: not well-formed XML.
std::string MalformedResponse(const std::string& ns);

std::string XmlEscape(std::string_view text);

}  // namespace m2mstub
