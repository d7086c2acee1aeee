// Well-formedness as a conforming XML parser (expat, with namespaces) judges it: what a real
// platform's parser refuses before it looks at the SOAP message at all.
#pragma once

#include <string>
#include <string_view>

namespace m2mstub {

// Empty when `body` is a well-formed, namespace-well-formed XML document whose declared
// encoding (if any) is `charset`; otherwise why not. A document type declaration is refused
// too: a SOAP message must not carry one.
std::string XmlWellFormedError(std::string_view body, std::string_view charset);

}  // namespace m2mstub
