/*
 * Checks uploads and builds the XML that the stub sends back. ValidateUpload runs Check, which
 * reads the content type, loads the body with pugixml, copies out what fields it can for the
 * record, and then applies its tests from the outside inwards: media type, well-formed XML,
 * envelope, operation, parameters, formats. The first failed test gives the description that the
 * caller records and returns as a fault; an empty description means valid. The remaining functions
 * put the description and the response envelopes together as text, with inserted values passed
 * through XmlEscape.
 */
#include "m2m_stub/soap.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <pugixml.hpp>

#include "common/text.h"
#include "m2m_stub/xml_check.h"

namespace m2mstub {
namespace {

// The order is the one in which the parameters must appear, and FieldSlot maps the same indexes to
// members; change both together.
constexpr std::array<std::string_view, 6> kFields = {
    "nserie", "codInst", "fecha", "utc", "telefonoLLamante", "telefonoRecibe"};

// "type/subtype; name=value; name="quoted value"": the type and the parameters, both names in
// lower case. False when the text cannot be split so.
bool ParseContentType(std::string_view s, std::string& type,
                      std::map<std::string, std::string>& params) {
  const size_t semi = s.find(';');
  type = orv::ToLowerAscii(orv::Trim(s.substr(0, semi)));
  // A type without parameters splits correctly; that charset and action are missing is reported
  // later by Check.
  if (semi == std::string_view::npos) return !type.empty();
  s.remove_prefix(semi + 1);
  while (!s.empty()) {
    const size_t eq = s.find('=');
    const size_t end = s.find(';');
    // No '=' before the next semicolon: the piece is either blank, as in "a/b;; charset=utf-8",
    // and skipped, or a bare word, and refused.
    if (eq == std::string_view::npos || (end != std::string_view::npos && end < eq)) {
      if (!orv::Trim(s.substr(0, end)).empty()) return false;  // a parameter without value
      if (end == std::string_view::npos) break;
      s.remove_prefix(end + 1);
      continue;
    }
    const std::string name = orv::ToLowerAscii(orv::Trim(s.substr(0, eq)));
    s.remove_prefix(eq + 1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      size_t i = 1;
      for (; i < s.size() && s[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value: "a\"b" yields a"b. A semicolon inside the quotes is ordinary text too, which is
        // why quoted values are not cut with find(';').
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i];
      }
      if (i >= s.size()) return false;  // unterminated quotes
      s.remove_prefix(i + 1);
      const size_t next = s.find(';');
      if (!orv::Trim(s.substr(0, next)).empty()) return false;  // text after the quotes
      s.remove_prefix(next == std::string_view::npos ? s.size() : next + 1);
    } else {
      const size_t next = s.find(';');
      value = orv::Trim(s.substr(0, next));
      s.remove_prefix(next == std::string_view::npos ? s.size() : next + 1);
    }
    if (name.empty()) return false;
    params.emplace(name, value);  // the first of repeated names counts
  }
  return true;
}

// Strict UTF-8: besides the bit patterns it refuses overlong forms, surrogates and values above
// 10FFFF. Check does not give the body to pugixml unless this holds.
bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The shift leaves the payload bits of the lead byte: 1F, 0F or 07 (hexadecimal) for lengths
    // 2, 3 and 4. For the bytes C3 A9 this gives 3, and the loop makes it 3 * 64 + 41 = 233,
    // U+00E9.
    uint32_t cp = c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length. The bytes C0 80 decode to 0,
    // below 0x80, and are refused as overlong.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// A header value as it may be quoted in a message: controls and non-ASCII bytes as '?'.
std::string Printable(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  return out;
}

bool IsXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct Name {
  std::string ns, local, shown;  // shown: as written in the document
};

// The element's expanded name, its prefix looked up in the xmlns declarations in scope.
// nullopt when the prefix is not declared.
std::optional<Name> Resolve(pugi::xml_node e) {
  Name n;
  n.shown = e.name();
  const size_t colon = n.shown.find(':');
  const std::string prefix = colon == std::string::npos ? "" : n.shown.substr(0, colon);
  n.local = colon == std::string::npos ? n.shown : n.shown.substr(colon + 1);
  // Refuses names such as "a:" and "a:b:c", which have no single prefix and local part.
  if (n.local.empty() || n.local.find(':') != std::string::npos) return std::nullopt;
  // The prefix xml is bound by the XML namespaces standard and needs no declaration in the
  // document.
  if (prefix == "xml") {
    n.ns = "http://www.w3.org/XML/1998/namespace";
    return n;
  }
  const std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
  // Starts at the element itself and goes outwards, so the nearest declaration wins. The document
  // node above the root is not an element and ends the walk. For a name without prefix, xmlns=""
  // is a valid find and gives an empty namespace.
  for (pugi::xml_node p = e; p && p.type() == pugi::node_element; p = p.parent()) {
    if (const pugi::xml_attribute a = p.attribute(attr.c_str())) {
      if (!prefix.empty() && *a.value() == '\0') return std::nullopt;  // not allowed in XML 1.0
      n.ns = a.value();
      return n;
    }
  }
  if (!prefix.empty()) return std::nullopt;
  return n;  // no default namespace in scope
}

// Element children of `node`; `text` is set when it also holds text other than blanks.
std::vector<pugi::xml_node> Elements(pugi::xml_node node, bool& text) {
  std::vector<pugi::xml_node> out;
  text = false;
  for (pugi::xml_node c : node.children()) {
    // Comments and processing instructions match neither branch, so they may stand between the
    // elements without being counted as content.
    if (c.type() == pugi::node_element) {
      out.push_back(c);
    } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      const std::string_view v = c.value();
      if (!std::all_of(v.begin(), v.end(), IsXmlSpace)) text = true;
    }
  }
  return out;
}

// The character content of a text-only element; false when it holds elements.
bool TextOf(pugi::xml_node node, std::string& out) {
  // Text and CDATA pieces are joined in document order. `out` is filled even when the result is
  // false, so the record still shows the text of a field that wrongly holds elements.
  out.clear();
  bool only_text = true;
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)
      out += c.value();
    else if (c.type() == pugi::node_element)
      only_text = false;
  }
  return only_text;
}

// `index` is a position in kFields and must be below its size; there is no check here.
std::string* FieldSlot(UploadFields& f, size_t index) {
  std::string* slots[] = {&f.nserie, &f.codinst, &f.fecha, &f.utc, &f.llamante, &f.recibe};
  return slots[index];
}

// Best effort, for the record of a refused request: whatever sits where the operation's
// fields are expected.
void ReadWhatCanBeRead(pugi::xml_node root, UploadFields& f) {
  // Stays a null node when no Body is found. pugixml allows find_child on a null node and returns
  // another null node, so the test of `op` covers both a missing and an empty Body.
  pugi::xml_node body;
  for (pugi::xml_node c : root.children()) {
    const auto n = c.type() == pugi::node_element ? Resolve(c) : std::nullopt;
    if (n && n->local == "Body") {
      body = c;
      break;
    }
  }
  pugi::xml_node op =
      body.find_child([](pugi::xml_node c) { return c.type() == pugi::node_element; });
  if (!op) return;
  if (const auto n = Resolve(op)) f.ns = n->ns;
  for (size_t i = 0; i < kFields.size(); ++i) {
    for (pugi::xml_node c : op.children()) {
      const auto n = c.type() == pugi::node_element ? Resolve(c) : std::nullopt;
      // Only the local name is compared, and the first match is taken, so fields in a wrong
      // namespace or order still reach the record. Check judges those points afterwards.
      if (n && n->local == kFields[i]) {
        TextOf(c, *FieldSlot(f, i));
        break;
      }
    }
  }
}

// Reads exactly `count` digits from `at`. The caller must have made sure that the text is long
// enough, as IsFecha does with its length test.
bool Digits(std::string_view s, size_t at, size_t count, int& value) {
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// "yyyy-mm-dd HH:nn:ss", a date and time that exist.
bool IsFecha(std::string_view s) {
  // The length is tested first, which keeps the fixed positions used here and below inside the
  // text.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
    return false;
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, y) || !Digits(s, 5, 2, mo) || !Digits(s, 8, 2, d) || !Digits(s, 11, 2, h) ||
      !Digits(s, 14, 2, mi) || !Digits(s, 17, 2, se))
    return false;
  // The month must be known to lie in 1 to 12 before it indexes kDays. Year 0000 and second 60 are
  // refused.
  if (y < 1 || mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 59) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The Gregorian rule: 2000 is a leap year and 1900 is not, so "2000-02-29 00:00:00" passes and
  // the same day in 1900 fails.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int days = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  return d >= 1 && d <= days;
}

bool IsInt32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A sign alone is empty by now and fails, and so do blanks around the number.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  // Leading zeros are gone, so "0000000000012" still passes as 12. What is left has at most ten
  // digits and fits an int64_t, so from_chars cannot overflow.
  if (s.size() > 10) return false;
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  // The sign is applied before the range test because the limits differ: "-2147483648" passes and
  // "2147483648" does not.
  if (negative) v = -v;
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// Exactly eight hexadecimal digits, with the letters in upper case: "00AB12CD" passes, "00ab12cd"
// does not.
bool IsCodInst(std::string_view s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

// The checks, in order; the first fault ends them with its description.
std::string Check(std::string_view content_type, std::string_view body,
                  const std::vector<std::string>& namespaces, UploadFields& f) {
  std::string type;
  std::map<std::string, std::string> params;
  const bool type_ok = ParseContentType(content_type, type, params);
  // Taken even when the header did not parse to its end, so the record shows an action that was
  // read before the fault.
  if (const auto it = params.find("action"); it != params.end()) f.action = it->second;

  // The document is read first so that a refused request still shows its fields.
  const bool utf8 = IsUtf8(body);
  std::string_view content = body;
  // The byte order mark is left out for pugixml; the conforming parser further down gets the body
  // with it.
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  pugi::xml_document doc;
  // parse_ws_pcdata keeps text made of blanks alone, so a field holding a single blank counts as
  // not empty in the tests at the end. A body that is not UTF-8 is not loaded: the default result
  // reads as a failure, and `root` stays null.
  const pugi::xml_parse_result parsed =
      utf8 ? doc.load_buffer(content.data(), content.size(),
                             pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_declaration,
                             pugi::encoding_utf8)
           : pugi::xml_parse_result();
  pugi::xml_node root = parsed ? doc.document_element() : pugi::xml_node();
  // Runs before any verdict. The fields it stores are provisional; the loop over the parameters
  // stores them again as it confirms them.
  if (root) ReadWhatCanBeRead(root, f);

  // 1. The SOAP 1.2 media type, with the action in it.
  if (!type_ok || type != "application/soap+xml")
    return "content type \"" + Printable(content_type) + "\" is not application/soap+xml";
  if (const auto it = params.find("charset");
      it == params.end() || !orv::EqualsNoCase(it->second, "utf-8"))
    return "content type: charset is not utf-8";
  if (!params.count("action")) return "content type: no action parameter";

  // 2. Well-formed UTF-8 XML, judged by a conforming parser (pugixml, which reads the fields,
  // lets through what a real platform refuses: a second declaration, junk after the root).
  if (!utf8) return "body is not UTF-8";
  // params.at cannot throw here, because a missing charset has already been refused above.
  if (std::string fault = XmlWellFormedError(body, params.at("charset")); !fault.empty())
    return fault;
  if (!parsed)
    return std::string("malformed XML: ") + parsed.description() + " at offset " +
           std::to_string(parsed.offset);
  if (!root) return "malformed XML: no root element";

  // 3. Envelope, optional Header, Body with one element.
  const auto undeclared = [](pugi::xml_node e) {
    return "undeclared namespace prefix in <" + std::string(e.name()) + ">";
  };
  const auto env = Resolve(root);
  if (!env) return undeclared(root);
  if (env->local != "Envelope" || env->ns != kSoap12Envelope)
    return "root element " + env->shown + " {" + env->ns + "} is not a SOAP 1.2 Envelope";
  bool text = false;
  // `text` is reset by each call of Elements, so it must be tested before the next call.
  const auto parts = Elements(root, text);
  if (text) return "text in Envelope";
  size_t at = 0;
  std::optional<Name> part;
  if (at < parts.size()) {
    part = Resolve(parts[at]);
    if (!part) return undeclared(parts[at]);
    // The increment steps over an optional Header. If nothing follows it, `at` equals the number
    // of parts, `part` still names the Header, and the test below reports the missing Body before
    // `part` is looked at again.
    if (part->local == "Header" && part->ns == kSoap12Envelope && ++at < parts.size()) {
      part = Resolve(parts[at]);
      if (!part) return undeclared(parts[at]);
    }
  }
  if (at >= parts.size()) return "no Body in Envelope";
  if (part->local != "Body" || part->ns != kSoap12Envelope)
    return "element " + part->shown + " {" + part->ns + "} in Envelope, expected Body";
  // The Body must be the last element: with a Header and a Body, `at` is 1 and the size 2. A
  // second Body is refused here as well.
  if (at + 1 != parts.size()) return "element after Body";
  const auto in_body = Elements(parts[at], text);
  if (text) return "text in Body";
  if (in_body.size() != 1)
    return "Body holds " + std::to_string(in_body.size()) + " elements, expected 1";

  // 4. The operation, in a namespace served, and the action that goes with it.
  const auto op = Resolve(in_body[0]);
  if (!op) return undeclared(in_body[0]);
  if (op->local != kOperation) return "operation " + op->shown + ", expected enviaLecturaGSM";
  if (std::find(namespaces.begin(), namespaces.end(), op->ns) == namespaces.end())
    return "namespace \"" + op->ns + "\" is not served";
  // The two are joined without a separator, so a namespace has to bring its own final slash:
  // "urn:x/" goes with the action "urn:x/enviaLecturaGSM". WsdlDocument announces the action by
  // the same rule.
  if (f.action != op->ns + std::string(kOperation)) return "action does not match namespace";

  // 5. The six parameters, in order, qualified, text only.
  const auto fields = Elements(in_body[0], text);
  if (text) return "text in enviaLecturaGSM";
  // Running to the larger of the two counts finds both missing and surplus elements. With five
  // correct fields the sixth pass reports "element 6 missing, expected telefonoRecibe"; a seventh
  // field is reported as unexpected. If utc is left out, element 4 is named as telefonoLLamante
  // where utc was expected.
  for (size_t i = 0; i < std::max(fields.size(), kFields.size()); ++i) {
    const std::string pos = "element " + std::to_string(i + 1);
    if (i >= kFields.size()) return pos + " is " + fields[i].name() + ", unexpected";
    const std::string expected(kFields[i]);
    if (i >= fields.size()) return pos + " missing, expected " + expected;
    const auto n = Resolve(fields[i]);
    if (!n) return undeclared(fields[i]);
    if (n->local != expected) return pos + " is " + n->shown + ", expected " + expected;
    // An unqualified field is told apart from one in a foreign namespace. It arises when the
    // operation has a prefix and its children have none, with no default namespace in scope.
    if (n->ns.empty()) return pos + " " + expected + " is not qualified";
    if (n->ns != op->ns) return pos + " " + expected + " is in namespace \"" + n->ns + "\"";
    if (!TextOf(fields[i], *FieldSlot(f, i))) return pos + " " + expected + " holds elements";
  }

  // 6. Formats.
  if (f.nserie.empty()) return "nserie empty";
  if (!IsCodInst(f.codinst)) return "codInst format";
  if (!IsFecha(f.fecha)) return "fecha format";
  if (!IsInt32(f.utc)) return "utc format";
  if (f.llamante.empty()) return "telefonoLLamante empty";
  if (f.recibe.empty()) return "telefonoRecibe empty";
  return "";
}

// Leaves Envelope and Body open. A caller adds the content and then kEnvelopeClose, except
// MalformedResponse, which breaks off on purpose.
constexpr const char* kEnvelopeOpen =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body>";
constexpr const char* kEnvelopeClose = "</soap:Body></soap:Envelope>";

}  // namespace

Validation ValidateUpload(std::string_view content_type, std::string_view body,
                          const std::vector<std::string>& namespaces) {
  Validation v;
  v.detail = Check(content_type, body, namespaces, v.fields);
  // Check reports success as an empty text, so none of its failures may return an empty
  // description.
  v.ok = v.detail.empty();
  return v;
}

// Both kinds of quotes are escaped as well, so the result can stand in an attribute value or in
// element text.
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string WsdlDocument(const std::string& target_ns, const std::string& host) {
  const std::string ns = XmlEscape(target_ns);
  // Joined first and escaped afterwards, so that the client, once it has undone the escapes, sees
  // the same action that Check compares with.
  const std::string action = XmlEscape(target_ns + std::string(kOperation));
  // `host` comes from the request's Host header when there is one, so the client is sent back to
  // the name by which it reached the stub. The path must stay the one that Server::Handle serves.
  const std::string location = XmlEscape("http://" + host + "/asp/webservicem2m.asmx");
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
  s += "<wsdl:definitions xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" "
       "xmlns:tm=\"http://microsoft.com/wsdl/mime/textMatching/\" "
       "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
       "xmlns:mime=\"http://schemas.xmlsoap.org/wsdl/mime/\" xmlns:tns=\"" +
       ns +
       "\" "
       "xmlns:s=\"http://www.w3.org/2001/XMLSchema\" "
       "xmlns:soap12=\"http://schemas.xmlsoap.org/wsdl/soap12/\" "
       "xmlns:http=\"http://schemas.xmlsoap.org/wsdl/http/\" targetNamespace=\"" +
       ns +
       "\" "
       "xmlns:wsdl=\"http://schemas.xmlsoap.org/wsdl/\">\r\n";
  // Server::Handle searches for this tag to cut the endless description, so its spelling matters
  // there too.
  s += "  <wsdl:types>\r\n";
  s += "    <s:schema elementFormDefault=\"qualified\" targetNamespace=\"" + ns + "\">\r\n";
  s += "      <s:element name=\"enviaLecturaGSM\">\r\n"
       "        <s:complexType>\r\n"
       "          <s:sequence>\r\n"
       "            <s:element minOccurs=\"0\" maxOccurs=\"1\" name=\"nserie\" type=\"s:string\" "
       "/>\r\n"
       "            <s:element minOccurs=\"0\" maxOccurs=\"1\" name=\"codInst\" type=\"s:string\" "
       "/>\r\n"
       "            <s:element minOccurs=\"0\" maxOccurs=\"1\" name=\"fecha\" type=\"s:string\" "
       "/>\r\n"
       "            <s:element minOccurs=\"1\" maxOccurs=\"1\" name=\"utc\" type=\"s:int\" />\r\n"
       "            <s:element minOccurs=\"0\" maxOccurs=\"1\" name=\"telefonoLLamante\" "
       "type=\"s:string\" />\r\n"
       "            <s:element minOccurs=\"0\" maxOccurs=\"1\" name=\"telefonoRecibe\" "
       "type=\"s:string\" />\r\n"
       "          </s:sequence>\r\n"
       "        </s:complexType>\r\n"
       "      </s:element>\r\n"
       "      <s:element name=\"enviaLecturaGSMResponse\">\r\n"
       "        <s:complexType>\r\n"
       "          <s:sequence>\r\n"
       "            <s:element minOccurs=\"1\" maxOccurs=\"1\" name=\"enviaLecturaGSMResult\" "
       "type=\"s:long\" />\r\n"
       "          </s:sequence>\r\n"
       "        </s:complexType>\r\n"
       "      </s:element>\r\n"
       "    </s:schema>\r\n"
       "  </wsdl:types>\r\n";
  s += "  <wsdl:message name=\"enviaLecturaGSMSoapIn\">\r\n"
       "    <wsdl:part name=\"parameters\" element=\"tns:enviaLecturaGSM\" />\r\n"
       "  </wsdl:message>\r\n"
       "  <wsdl:message name=\"enviaLecturaGSMSoapOut\">\r\n"
       "    <wsdl:part name=\"parameters\" element=\"tns:enviaLecturaGSMResponse\" />\r\n"
       "  </wsdl:message>\r\n"
       "  <wsdl:portType name=\"WebServiceM2MSoap\">\r\n"
       "    <wsdl:operation name=\"enviaLecturaGSM\">\r\n"
       "      <wsdl:input message=\"tns:enviaLecturaGSMSoapIn\" />\r\n"
       "      <wsdl:output message=\"tns:enviaLecturaGSMSoapOut\" />\r\n"
       "    </wsdl:operation>\r\n"
       "  </wsdl:portType>\r\n";
  // Writes one binding for SOAP 1.1 and one for SOAP 1.2. They differ in name and element prefix
  // but share the port type and the action. Check accepts SOAP 1.2 uploads alone.
  for (const std::string soap : {"soap", "soap12"}) {
    const std::string binding = soap == "soap" ? "WebServiceM2MSoap" : "WebServiceM2MSoap12";
    s += "  <wsdl:binding name=\"" + binding + "\" type=\"tns:WebServiceM2MSoap\">\r\n";
    s += "    <" + soap + ":binding transport=\"http://schemas.xmlsoap.org/soap/http\" />\r\n";
    s += "    <wsdl:operation name=\"enviaLecturaGSM\">\r\n";
    s += "      <" + soap + ":operation soapAction=\"" + action + "\" style=\"document\" />\r\n";
    s += "      <wsdl:input>\r\n        <" + soap +
         ":body use=\"literal\" />\r\n      </wsdl:input>\r\n";
    s += "      <wsdl:output>\r\n        <" + soap +
         ":body use=\"literal\" />\r\n      </wsdl:output>\r\n";
    s += "    </wsdl:operation>\r\n  </wsdl:binding>\r\n";
  }
  s += "  <wsdl:service name=\"WebServiceM2M\">\r\n";
  // Port and binding carry the same name here, so `port` must follow the same rule as `binding` in
  // the loop above, or the reference points to nothing.
  for (const std::string soap : {"soap", "soap12"}) {
    const std::string port = soap == "soap" ? "WebServiceM2MSoap" : "WebServiceM2MSoap12";
    s += "    <wsdl:port name=\"" + port + "\" binding=\"tns:" + port + "\">\r\n";
    s += "      <" + soap + ":address location=\"" + location + "\" />\r\n";
    s += "    </wsdl:port>\r\n";
  }
  s += "  </wsdl:service>\r\n</wsdl:definitions>";
  return s;
}

// Used for identifiers and refusals alike; the number is written in decimal with its sign, so
// reject:-3 gives a result of -3.
std::string ResponseEnvelope(const std::string& ns, int64_t value) {
  return std::string(kEnvelopeOpen) + "<enviaLecturaGSMResponse xmlns=\"" + XmlEscape(ns) +
         "\"><enviaLecturaGSMResult>" + std::to_string(value) +
         "</enviaLecturaGSMResult></enviaLecturaGSMResponse>" + kEnvelopeClose;
}

// `sender` blames the client: Upload passes true for an invalid request and false for a planned
// fault. The reason is escaped, so markup in a fault:TEXT step reaches the client as plain text.
std::string FaultEnvelope(bool sender, const std::string& reason) {
  return std::string(kEnvelopeOpen) + "<soap:Fault><soap:Code><soap:Value>" +
         (sender ? "soap:Sender" : "soap:Receiver") +
         "</soap:Value></soap:Code><soap:Reason><soap:Text xml:lang=\"es\">" + XmlEscape(reason) +
         "</soap:Text></soap:Reason><soap:Detail /></soap:Fault>" + kEnvelopeClose;
}

// The namespace and the opening elements are the ones of a good answer, so a client meets the
// fault only when it parses to the end or needs the closing tags.
std::string MalformedResponse(const std::string& ns) {
  // Cut inside the result element: the document never closes.
  return std::string(kEnvelopeOpen) + "<enviaLecturaGSMResponse xmlns=\"" + XmlEscape(ns) +
         "\"><enviaLecturaGSMResult>1</enviaLecturaGSMRes";
}

}  // namespace m2mstub
