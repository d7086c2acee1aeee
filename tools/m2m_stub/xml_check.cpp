#include "m2m_stub/xml_check.h"

#include <expat.h>

#include <memory>

#include "common/text.h"

namespace m2mstub {
namespace {

struct State {
  XML_Parser parser = nullptr;
  std::string charset;
  std::string fault;  // set by a handler that stopped the parser
};

void OnXmlDeclaration(void* user, const XML_Char*, const XML_Char* encoding, int) {
  auto* s = static_cast<State*>(user);
  if (encoding && !orv::EqualsNoCase(encoding, s->charset)) {
    s->fault = "XML declares encoding " + std::string(encoding) + ", the content type charset " +
               s->charset;
    XML_StopParser(s->parser, XML_FALSE);
  }
}

void OnDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* s = static_cast<State*>(user);
  s->fault = "document type declaration in a SOAP message";
  XML_StopParser(s->parser, XML_FALSE);
}

}  // namespace

std::string XmlWellFormedError(std::string_view body, std::string_view charset) {
  State state;
  state.charset = std::string(charset);
  // The content type's charset rules the bytes; a separator turns on namespace processing,
  // so an undeclared prefix is an error as it is for any namespace-aware parser.
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(state.charset.c_str(), '\x01'), &XML_ParserFree);
  if (!parser) return "XML parser could not be created";
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetXmlDeclHandler(parser.get(), &OnXmlDeclaration);
  XML_SetStartDoctypeDeclHandler(parser.get(), &OnDoctype);
  // Nothing from outside the message is ever loaded.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  const XML_Status status =
      XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE);
  if (!state.fault.empty()) return state.fault;
  if (status == XML_STATUS_OK) return "";
  return std::string("malformed XML: ") + XML_ErrorString(XML_GetErrorCode(parser.get())) +
         " at line " + std::to_string(XML_GetCurrentLineNumber(parser.get())) + ", column " +
         std::to_string(XML_GetCurrentColumnNumber(parser.get()) + 1);
}

}  // namespace m2mstub
