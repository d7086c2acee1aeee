// The M2M platform stub, talked to over HTTP with libcurl as a SOAP client talks to the platform.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <pugixml.hpp>
#include <thread>

#include "support/child_process.h"
#include "support/m2m_stub.h"

namespace {

using namespace std::chrono_literals;
using orv::test::M2MRequest;
using orv::test::M2MStub;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const std::string kArdena = "http://ardena.example/";
const std::string kBorel = "http://borel.example/";
const std::string kCaldis = "http://caldis.example/";
const std::string kSoap12 = "http://www.w3.org/2003/05/soap-envelope";
const std::string kPath = "/asp/webservicem2m.asmx";

// What one exchange gave, whether or not it succeeded. `code` is the transport result and `status`
// stays 0 when no HTTP response came, so the tests on hanging answers look at `code` and the
// others at both.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string content_type, body;
  // How many connections libcurl had to open for this transfer; 0 means that it reused one kept in
  // the handle.
  long new_connections = 0;
};

// libcurl may call this several times for one body, so the data is appended. Returning any count
// other than size * n would make libcurl abort the transfer with a write error.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One HTTP exchange on `curl` (a handle keeps its connections between calls). A POST when
// `body` is given.
Reply Exchange(CURL* curl, const std::string& url, const std::vector<std::string>& headers,
               const std::string* body = nullptr, long timeout_ms = 5000) {
  curl_slist* list = nullptr;
  // curl_slist_append copies the string, so the header texts need not outlive this loop; the list
  // itself must last until the transfer is over.
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  Reply r;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Keeps libcurl from using signals for its time-outs, which matters because some tests run a
  // transfer in a second thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  // Points into this call's local reply, so it is set anew before each transfer on a handle that
  // outlives the call.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  if (body) {
    // Setting the fields also turns the request into a POST. libcurl keeps only the pointer, so
    // `body` must live until curl_easy_perform returns. The explicit size below means the length
    // isn't found by looking for a NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  } else {
    // The handle remembers its last method, so a GET that follows a POST on the same handle has to
    // be asked for explicitly.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  // The result is stored and not asserted here, because a time-out or a closed connection is the
  // expected outcome in some tests.
  r.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  // The string belongs to the handle and is null when the response had no Content-Type, hence the
  // check and the copy.
  const char* type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
    r.content_type = type;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &r.new_connections);
  // The handle lives on after this call, so it must let go of the list before the list is freed;
  // otherwise it would keep a dangling pointer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  return r;
}

// Owns one easy handle for its scope. A handle may be used by only one thread at a time, so tests
// that post from a second thread create another of these there.
struct Curl {
  Curl() : handle(curl_easy_init()) {}
  ~Curl() { curl_easy_cleanup(handle); }
  CURL* handle;
};

// The six parameters of enviaLecturaGSM, in the order the operation takes them.
struct Fields {
  // The defaults together make an upload the stub accepts, so a test can change one field and know
  // what caused a refusal. The refusal cases show the limits: codinst is eight hex digits in upper
  // case, fecha a real date with a blank before the time, utc a whole number within 32 bits, and
  // nserie and llamante are not empty.
  std::string nserie = "AB12", codinst = "0A1B2C3D", fecha = "2024-02-07 07:05:03", utc = "1",
              llamante = "600111222", recibe = "0";
};

// A request as a SOAP 1.2 client writes it; `children` overrides the parameter elements.
struct Upload {
  // Used for both the action and the body's namespace unless overridden. Changing `ns` alone
  // therefore keeps the two consistent, while changing `action` alone makes them disagree.
  std::string ns = kArdena;
  std::string action;        // empty: ns + "enviaLecturaGSM"
  std::string content_type;  // empty: application/soap+xml with charset and action
  Fields f;
  std::string children;  // empty: the six elements in order, qualified by default namespace

  std::string Action() const { return action.empty() ? ns + "enviaLecturaGSM" : action; }
  // A given content_type is returned as it is and `action` is then ignored, so an override that
  // should still carry an action has to spell it out itself.
  std::string ContentType() const {
    return content_type.empty() ? "application/soap+xml; charset=utf-8; action=\"" + Action() + "\""
                                : content_type;
  }
  std::string Children() const {
    if (!children.empty()) return children;
    // The values are pasted in without XML escaping; one that needs character references must come
    // through `children`. The elements have no prefix and inherit the default namespace of the
    // operation element that Body() puts around them.
    return "<nserie>" + f.nserie + "</nserie><codInst>" + f.codinst + "</codInst><fecha>" +
           f.fecha + "</fecha><utc>" + f.utc + "</utc><telefonoLLamante>" + f.llamante +
           "</telefonoLLamante><telefonoRecibe>" + f.recibe + "</telefonoRecibe>";
  }
  std::string Body() const {
    // Some tests edit this text by searching for pieces of it, such as "?>", "</soap12:Body>" and
    // "<enviaLecturaGSM xmlns", or by cutting its tail. Changing the wording here means checking
    // those edits too.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<soap12:Envelope xmlns:soap12=\"" +
           kSoap12 + "\">\n  <soap12:Body>\n    <enviaLecturaGSM xmlns=\"" + ns + "\">" +
           Children() + "</enviaLecturaGSM>\n  </soap12:Body>\n</soap12:Envelope>";
  }
};

Reply Post(CURL* curl, const M2MStub& stub, const std::string& content_type,
           const std::string& body, std::vector<std::string> extra = {}, long timeout_ms = 5000) {
  // Replaces the form content type that libcurl would otherwise send with a POST. `extra` is taken
  // by value so that it can be extended here.
  extra.push_back("Content-Type: " + content_type);
  return Exchange(curl, stub.BaseUrl() + kPath, extra, &body, timeout_ms);
}

Reply Post(CURL* curl, const M2MStub& stub, const Upload& u, std::vector<std::string> extra = {}) {
  // The temporary from u.Body() lives until the end of this statement, which covers the whole
  // transfer that reads it through a pointer.
  return Post(curl, stub, u.ContentType(), u.Body(), std::move(extra));
}

// The identifier in a response envelope, checked to be in namespace `ns`; nullopt otherwise.
std::optional<int64_t> ResultOf(const Reply& r, const std::string& ns) {
  // pugixml does not resolve namespaces, so the names are matched with their literal "soap:"
  // prefix and the xmlns attributes are compared by hand. A missing node gives a null node whose
  // children and attributes are empty, so the chained lookups need no check at each step.
  pugi::xml_document doc;
  if (!doc.load_string(r.body.c_str())) return std::nullopt;
  const pugi::xml_node env = doc.child("soap:Envelope");
  if (std::string(env.attribute("xmlns:soap").value()) != kSoap12) return std::nullopt;
  const pugi::xml_node resp = env.child("soap:Body").child("enviaLecturaGSMResponse");
  if (std::string(resp.attribute("xmlns").value()) != ns) return std::nullopt;
  const pugi::xml_node result = resp.child("enviaLecturaGSMResult");
  if (!result) return std::nullopt;
  // Zero and negative identifiers are returned as values, distinct from nullopt; the tests of
  // rejected uploads depend on that. Text that is not a number makes stoll throw, which fails the
  // test.
  return std::stoll(result.text().get());
}

// Code value and reason text of a SOAP 1.2 Fault; empty when the body is none.
std::pair<std::string, std::string> FaultOf(const Reply& r) {
  // Missing nodes read as empty text, so a body that parses but holds no Fault gives a pair of
  // empty strings just like one that does not parse.
  pugi::xml_document doc;
  if (!doc.load_string(r.body.c_str())) return {};
  const pugi::xml_node fault = doc.child("soap:Envelope").child("soap:Body").child("soap:Fault");
  return {fault.child("soap:Code").child("soap:Value").text().get(),
          fault.child("soap:Reason").child("soap:Text").text().get()};
}

std::vector<std::string> Answers(const std::vector<M2MRequest>& rs) {
  std::vector<std::string> out;
  for (const M2MRequest& r : rs) out.push_back(r.answer);
  return out;
}

class M2MStubTest : public ::testing::Test {
 protected:
  // Runs once, before the first handle is made and before any test starts a second thread.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  // Made anew for each test, so no open connection carries over from one test to the next and the
  // counts of new connections start from nothing.
  Curl curl_;
};

TEST_F(M2MStubTest, DescriptionNamesThePortsAfterTheHostHeader) {
  // kBorel is listed first on purpose: the description is expected to carry the first namespace as
  // its targetNamespace, whatever else is served.
  M2MStub stub({.namespaces = {kBorel, kArdena}});
  // As IIS does, the path and the query are taken in any letter case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/asp/webservicem2m.asmx?wsdl", "0042.plataforma.example"},
      {"/ASP/WebServiceM2M.asmx?WSDL", ""},  // curl's own Host: the stub's address and port
  };
  for (const auto& [target, host] : cases) {
    SCOPED_TRACE(target);
    std::vector<std::string> headers;
    // Only the header changes; the connection still goes to the stub's own address from the URL.
    if (!host.empty()) headers.push_back("Host: " + host);
    const Reply r = Exchange(curl_.handle, stub.BaseUrl() + target, headers);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/xml; charset=utf-8");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(r.body.c_str()));
    const pugi::xml_node defs = doc.child("wsdl:definitions");
    EXPECT_EQ(std::string(defs.attribute("targetNamespace").value()), kBorel);
    const std::string location =
        "http://" + (host.empty() ? stub.address() + ":" + std::to_string(stub.port()) : host) +
        kPath;
    const pugi::xml_node service =
        defs.find_child_by_attribute("wsdl:service", "name", "WebServiceM2M");
    EXPECT_EQ(
        std::string(service.find_child_by_attribute("wsdl:port", "name", "WebServiceM2MSoap12")
                        .child("soap12:address")
                        .attribute("location")
                        .value()),
        location);
    EXPECT_EQ(std::string(service.find_child_by_attribute("wsdl:port", "name", "WebServiceM2MSoap")
                              .child("soap:address")
                              .attribute("location")
                              .value()),
              location);
    const pugi::xml_node binding12 =
        defs.find_child_by_attribute("wsdl:binding", "name", "WebServiceM2MSoap12");
    const pugi::xml_node op12 = binding12.child("wsdl:operation").child("soap12:operation");
    EXPECT_EQ(std::string(op12.attribute("soapAction").value()), kBorel + "enviaLecturaGSM");
    EXPECT_EQ(std::string(op12.attribute("style").value()), "document");
    // The request element's parameters, in order, and the 64-bit result.
    const pugi::xml_node schema = defs.child("wsdl:types").child("s:schema");
    EXPECT_EQ(std::string(schema.attribute("elementFormDefault").value()), "qualified");
    // Name and type are joined as "utc:s:int", so that a single comparison checks the names, the
    // types and their order.
    std::vector<std::string> params;
    for (pugi::xml_node e : schema.find_child_by_attribute("s:element", "name", "enviaLecturaGSM")
                                .child("s:complexType")
                                .child("s:sequence")
                                .children("s:element"))
      params.push_back(std::string(e.attribute("name").value()) + ":" +
                       e.attribute("type").value());
    EXPECT_THAT(params,
                ElementsAre("nserie:s:string", "codInst:s:string", "fecha:s:string", "utc:s:int",
                            "telefonoLLamante:s:string", "telefonoRecibe:s:string"));
    EXPECT_STREQ(schema.find_child_by_attribute("s:element", "name", "enviaLecturaGSMResponse")
                     .child("s:complexType")
                     .child("s:sequence")
                     .child("s:element")
                     .attribute("type")
                     .value(),
                 "s:long");
  }
  // Requests() lists description requests as well as uploads, and the target is recorded as the
  // client wrote it, not in a normalised form.
  const auto rs = stub.Requests();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].verdict, "wsdl");
  EXPECT_EQ(rs[1].target, "/ASP/WebServiceM2M.asmx?WSDL");
  EXPECT_EQ(rs[1].verdict, "wsdl");
}

TEST_F(M2MStubTest, ValidUploadsOfEachProfileAreAcceptedAndRecordedFieldByField) {
  // Starting at 41 shows that the first identifier is configurable: the three uploads must be
  // answered with 41, 42 and 43, one counter running across all namespaces.
  M2MStub stub({.namespaces = {kArdena, kBorel, kCaldis}, .first_id = 41});
  struct Case {
    std::string ns;
    Fields f;
    std::string body;  // empty: Upload::Body()
    std::vector<std::string> headers;
  };
  // Values at the edge of what is accepted: a non-ASCII letter, a backslash, a tab, a line break,
  // a negative offset and a leap day that exists in 2024.
  Fields tricky;  // a tab and a line break survive the record's escaping
  tricky.nserie = "ÑU\\1";
  tricky.llamante = "+34\t600 111\n222";
  tricky.utc = "-11";
  tricky.fecha = "2024-02-29 23:59:59";
  // Where a case has a handwritten body, its Fields repeat the same values, because the record is
  // later compared with the Fields and not with the body.
  const std::vector<Case> cases = {
      {kArdena, Fields{}, "", {}},
      // Prefixed operation and children, a Header, a CDATA section, the client's own 100-continue.
      {kBorel,
       Fields{"X9Z1", "FFFFFFFF", "1999-12-31 00:00:00", "+2", "611", "922000000"},
       "<?xml version='1.0' encoding='UTF-8'?><e:Envelope xmlns:e='" + kSoap12 + "' xmlns:m='" +
           kBorel +
           "'><e:Header/><e:Body><m:enviaLecturaGSM><m:nserie>X9Z1</m:nserie>"
           "<m:codInst>FFFFFFFF</m:codInst><m:fecha><![CDATA[1999-12-31 00:00:00]]></m:fecha>"
           "<m:utc>+2</m:utc><m:telefonoLLamante>611</m:telefonoLLamante>"
           "<m:telefonoRecibe>922000000</m:telefonoRecibe></m:enviaLecturaGSM></e:Body>"
           "</e:Envelope>",
       {"Expect: 100-continue"}},
      {kCaldis, tricky, "", {"Connection: close"}},
  };
  int64_t id = 41;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    Upload u;
    u.ns = c.ns;
    u.f = c.f;
    // The body text escapes the characters that XML would not keep as they are.
    if (c.f.llamante.find('\n') != std::string::npos)
      u.children = "<nserie>" + c.f.nserie + "</nserie><codInst>" + c.f.codinst +
                   "</codInst><fecha>" + c.f.fecha + "</fecha><utc>" + c.f.utc +
                   "</utc><telefonoLLamante>+34&#9;600 111&#10;222</telefonoLLamante>"
                   "<telefonoRecibe>" +
                   c.f.recibe + "</telefonoRecibe>";
    // The content type is built from u.ns even when the body is handwritten, so the action matches
    // the namespace in every case.
    const Reply r =
        Post(curl_.handle, stub, u.ContentType(), c.body.empty() ? u.Body() : c.body, c.headers);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/soap+xml; charset=utf-8");
    EXPECT_EQ(ResultOf(r, c.ns), id++) << r.body;
  }
  const auto ups = stub.Uploads();
  // Must be an ASSERT, since the loop below indexes `ups` by the position of the case.
  ASSERT_EQ(ups.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const M2MRequest& r = ups[i];
    const Fields& f = cases[i].f;
    // Sequence numbers start at 1 and nothing but these uploads was sent to this stub, so they
    // follow the order of the cases.
    EXPECT_EQ(r.seq, static_cast<int>(i + 1));
    EXPECT_EQ(r.target, kPath);
    EXPECT_EQ(r.verdict, "ok") << r.detail;
    EXPECT_EQ(r.ns, cases[i].ns);
    EXPECT_EQ(r.action, cases[i].ns + "enviaLecturaGSM");
    EXPECT_EQ(
        std::vector<std::string>({r.nserie, r.codinst, r.fecha, r.utc, r.llamante, r.recibe}),
        std::vector<std::string>({f.nserie, f.codinst, f.fecha, f.utc, f.llamante, f.recibe}));
    EXPECT_EQ(r.answer, "accept:" + std::to_string(41 + i));
    EXPECT_EQ(r.detail, "");
  }
}

TEST_F(M2MStubTest, ConnectionsStayOpenBetweenRequestsUnlessClosed) {
  M2MStub stub({.namespaces = {kArdena}});
  const Upload u;
  // The first upload opens a connection, the GET and the second upload reuse it, and the upload
  // after "Connection: close" needs a new one: 1, 0, 0, 1. All four must go through the same
  // handle, since it holds the open connection.
  EXPECT_EQ(Post(curl_.handle, stub, u).new_connections, 1);
  EXPECT_EQ(Exchange(curl_.handle, stub.WsdlUrl(), {}).new_connections, 0);
  const Reply kept = Post(curl_.handle, stub, u, {"Connection: close"});
  EXPECT_EQ(kept.new_connections, 0);
  // The second upload gets 2 although a description request came in between: only accepted uploads
  // move the counter, which starts at 1 by default.
  EXPECT_EQ(ResultOf(kept, kArdena), 2);
  EXPECT_EQ(Post(curl_.handle, stub, u).new_connections, 1);  // the stub closed the last one
}

TEST_F(M2MStubTest, FaultyRequestsAreRefusedAndTheStubGoesOn) {
  M2MStub stub({.namespaces = {kArdena, kBorel}});
  // Applies one change to an otherwise valid upload, so that each refusal has a single cause. The
  // parameter is `auto` because every lambda has a type of its own.
  const auto with = [](auto change) {
    Upload u;
    change(u);
    return u;
  };
  const std::string soap11 = "http://schemas.xmlsoap.org/soap/envelope/";
  struct Case {
    std::string name;
    std::string content_type, body;
    std::string detail;           // what the record and the Fault's reason say
    std::string recorded_nserie;  // what could still be read
  };
  // The serial number expected in the record comes from `f`, not from the body. Cases that write
  // their own children must therefore repeat the default AB12 in them.
  const auto make = [](std::string name, const Upload& u, std::string detail) {
    return Case{std::move(name), u.ContentType(), u.Body(), std::move(detail), u.f.nserie};
  };
  std::vector<Case> cases = {
      make("soap 1.1 content type",
           with([](Upload& u) { u.content_type = "text/xml; charset=utf-8"; }), "content type"),
      make("no charset", with([](Upload& u) {
             u.content_type = "application/soap+xml; action=\"" + u.Action() + "\"";
           }),
           "charset"),
      make("no action",
           with([](Upload& u) { u.content_type = "application/soap+xml; charset=utf-8"; }),
           "no action"),
      make("action of another profile",
           with([&](Upload& u) { u.action = kBorel + "enviaLecturaGSM"; }),
           "action does not match namespace"),
      make("namespace not served", with([](Upload& u) { u.ns = "http://otro.example/"; }),
           "namespace \"http://otro.example/\" is not served"),
      make("missing element", with([](Upload& u) {
             // Only five elements, so the complaint names position 6. In the next case utc stands
             // where fecha belongs, and the complaint names position 3.
             u.children =
                 "<nserie>AB12</nserie><codInst>0A1B2C3D</codInst><fecha>2024-02-07 07:05:03"
                 "</fecha><utc>1</utc><telefonoLLamante>600111222</telefonoLLamante>";
           }),
           "element 6 missing, expected telefonoRecibe"),
      make("misordered elements", with([](Upload& u) {
             u.children =
                 "<nserie>AB12</nserie><codInst>0A1B2C3D</codInst><utc>1</utc><fecha>2024-02-07 "
                 "07:05:03</fecha><telefonoLLamante>6</telefonoLLamante><telefonoRecibe>0"
                 "</telefonoRecibe>";
           }),
           "element 3 is utc, expected fecha"),
      make("unqualified children", with([](Upload& u) {
             // An empty xmlns cancels the inherited default namespace, so these children belong to
             // no namespace while the operation element stays qualified.
             u.children =
                 "<nserie xmlns=''>AB12</nserie><codInst xmlns=''>0A1B2C3D</codInst><fecha "
                 "xmlns=''>2024-02-07 07:05:03</fecha><utc xmlns=''>1</utc><telefonoLLamante "
                 "xmlns=''>6</telefonoLLamante><telefonoRecibe xmlns=''>0</telefonoRecibe>";
           }),
           "element 1 nserie is not qualified"),
      make("no such day", with([](Upload& u) { u.f.fecha = "2024-02-30 10:00:00"; }),
           "fecha format"),
      make("fecha in xsd form", with([](Upload& u) { u.f.fecha = "2024-02-07T07:05:03"; }),
           "fecha format"),
      make("fecha with fraction", with([](Upload& u) { u.f.fecha = "2024-02-07 07:05:03.042"; }),
           "fecha format"),
      make("utc not whole", with([](Upload& u) { u.f.utc = "1.5"; }), "utc format"),
      make("utc beyond 32 bits", with([](Upload& u) { u.f.utc = "2147483648"; }), "utc format"),
      make("codInst in lower case", with([](Upload& u) { u.f.codinst = "0a1b2c3d"; }),
           "codInst format"),
      make("codInst too short", with([](Upload& u) { u.f.codinst = "0A1B2C3"; }), "codInst format"),
      make("empty nserie", with([](Upload& u) { u.f.nserie = ""; }), "nserie empty"),
      make("empty caller", with([](Upload& u) { u.f.llamante = ""; }), "telefonoLLamante empty"),
  };
  const Upload good;
  std::string cut = good.Body();
  // The closing tag "</soap12:Envelope>" has 18 characters, so taking off 12 leaves "</soap" and
  // the document ends inside a tag. Nothing can be read from it, hence the empty serial number in
  // the case.
  cut.resize(cut.size() - 12);
  cases.push_back({"malformed XML", good.ContentType(), cut, "malformed XML", ""});
  std::string soap11_body = good.Body();
  // Only the envelope's namespace changes and the content type stays that of SOAP 1.2, so the
  // refusal must come from looking at the body. The serial number is still recorded.
  soap11_body.replace(soap11_body.find(kSoap12), kSoap12.size(), soap11);
  cases.push_back(
      {"soap 1.1 envelope", good.ContentType(), soap11_body, "is not a SOAP 1.2 Envelope", "AB12"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Post(curl_.handle, stub, c.content_type, c.body);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.content_type, "application/soap+xml; charset=utf-8");
    const auto [code, reason] = FaultOf(r);
    EXPECT_EQ(code, "soap:Sender");
    EXPECT_THAT(reason, HasSubstr(c.detail));
    // Requests go out one at a time, so the last record belongs to the reply just received.
    const M2MRequest last = stub.Requests().back();
    EXPECT_EQ(last.verdict, "invalid");
    EXPECT_EQ(last.detail, reason);
    EXPECT_EQ(last.answer, "");
    EXPECT_EQ(last.nserie, c.recorded_nserie);
  }
  // Other paths and methods are unknown to the platform.
  EXPECT_EQ(Exchange(curl_.handle, stub.BaseUrl() + "/asp/otro.asmx?wsdl", {}).status, 404);
  // The service path by GET needs the wsdl query; without it the request counts as unknown.
  EXPECT_EQ(Exchange(curl_.handle, stub.BaseUrl() + kPath, {}).status, 404);
  EXPECT_EQ(stub.Requests().back().verdict, "unknown");
  // Nothing refused used up an identifier.
  EXPECT_EQ(ResultOf(Post(curl_.handle, stub, good), kArdena), 1);
  // Refused uploads are listed too, so the count is all the cases plus the good one; the two GETs
  // answered with 404 are not in it.
  EXPECT_EQ(stub.Uploads().size(), cases.size() + 1);
}

TEST_F(M2MStubTest, BodiesAConformingParserRefusesAreRefused) {
  M2MStub stub({.namespaces = {kArdena}});
  const Upload good;
  const std::string decl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  std::string body = good.Body();
  // The body without its declaration, found by skipping the two characters of "?>". Cases put
  // another declaration in front of it, or none.
  const std::string after_decl = body.substr(body.find("?>") + 2);
  // Changes the first occurrence in a copy, leaving `body` as it was for the next case. `from`
  // must occur in the body: otherwise find gives npos and replace throws.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string b = body;
    b.replace(b.find(from), from.size(), to);
    return b;
  };
  struct Case {
    std::string name, body, detail;
  };
  // Each case breaks one rule of XML, and `detail` is the part of the reason that must name it.
  // The literal with \xF1 is split in two because a hex escape swallows all hex digits after it,
  // here "11222". In UTF-8 that byte opens a four-byte sequence, which a digit cannot continue.
  const Case cases[] = {
      {"two declarations, as uploads were once sent", decl + body,
       "XML or text declaration not at start of entity"},
      {"declaration after blanks", "\n " + body, "XML or text declaration not at start of entity"},
      {"encoding other than the charset",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + after_decl,
       "XML declares encoding ISO-8859-1"},
      {"mismatched tags", replaced("</soap12:Body>", "</soap12:Bodi>"), "mismatched tag"},
      {"undeclared prefix", replaced("<enviaLecturaGSM xmlns", "<m:enviaLecturaGSM xmlns"),
       "unbound prefix"},
      {"bytes that are not UTF-8",
       replaced("600111222",
                "600\xF1"
                "11222"),
       "body is not UTF-8"},
      {"an element after the root", body + "<otro/>", "junk after document element"},
      {"text after the root", body + "x", "junk after document element"},
      {"a second root", body + body.substr(body.find("<soap12:Envelope")),
       "junk after document element"},
      {"document type declaration",
       decl + "<!DOCTYPE soap12:Envelope [<!ENTITY e \"x\">]>" + after_decl,
       "document type declaration"},
      {"undefined entity", replaced("600111222", "&desconocida;"), "undefined entity"},
      {"a character XML forbids", replaced("600111222", "600\x01"), "not well-formed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Post(curl_.handle, stub, good.ContentType(), c.body);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(FaultOf(r).second, HasSubstr(c.detail));
    const M2MRequest last = stub.Requests().back();
    EXPECT_EQ(last.verdict, "invalid");
    EXPECT_THAT(last.detail, HasSubstr(c.detail));
  }
  // What a conforming client sends: a byte order mark and one declaration are fine.
  const Reply bom = Post(curl_.handle, stub, good.ContentType(), "\xEF\xBB\xBF" + body);
  EXPECT_EQ(bom.status, 200) << FaultOf(bom).second;
  const Reply plain = Post(curl_.handle, stub, good.ContentType(), after_decl);
  EXPECT_EQ(plain.status, 200) << "the declaration may be left out";
}

TEST_F(M2MStubTest, PlanStepsAreAppliedInOrderThenAccept) {
  // Six steps and a counter starting at 5. The id step answers with its own number and leaves the
  // counter alone, so the accept after it gives 5, and once the list is used up the next uploads
  // get 6 and 7.
  M2MStub stub({.namespaces = {kBorel},
                .plan = "reject:0,http500,fault,malformed,id:3000000000,accept",
                .first_id = 5});
  Upload u;
  u.ns = kBorel;
  const auto post = [&] { return Post(curl_.handle, stub, u); };
  const Reply rejected = post();
  EXPECT_EQ(rejected.status, 200);
  EXPECT_EQ(ResultOf(rejected, kBorel), 0);
  const Reply http500 = post();
  EXPECT_EQ(http500.status, 500);
  // A bare HTTP 500 carries no SOAP Fault, unlike the `fault` step, which has the same status but
  // a readable envelope.
  EXPECT_EQ(FaultOf(http500).first, "");
  const Reply fault = post();
  EXPECT_EQ(fault.status, 500);
  EXPECT_EQ(fault.content_type, "application/soap+xml; charset=utf-8");
  EXPECT_EQ(FaultOf(fault), std::make_pair(std::string("soap:Receiver"),
                                           std::string("Error interno del servidor")));
  const Reply malformed = post();
  EXPECT_EQ(malformed.status, 200);
  // The status is 200, so a client can notice this failure only by parsing the body.
  EXPECT_FALSE(pugi::xml_document().load_string(malformed.body.c_str()));
  EXPECT_EQ(ResultOf(post(), kBorel), 3000000000);  // above 32 bits, counter untouched
  EXPECT_EQ(ResultOf(post(), kBorel), 5);
  EXPECT_EQ(ResultOf(post(), kBorel), 6);  // the list is used up: accept
  EXPECT_EQ(ResultOf(post(), kBorel), 7);

  // The star repeats a step without end, so the list is never used up and no upload falls back to
  // accept.
  stub.Plan("reject:-7*");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ResultOf(post(), kBorel), -7);
  EXPECT_THROW(stub.Plan("bogus"), std::runtime_error);
  // A starred step is taken for ever, so one that has others after it is refused when the plan is
  // set.
  EXPECT_THROW(stub.Plan("accept*,reject:0"), std::runtime_error);  // never reached
  EXPECT_EQ(ResultOf(post(), kBorel), -7);  // a refused plan leaves the old one in force

  // Twelve uploads, twelve answers: eight from the first plan and its fallback, then four
  // rejections. The id step is recorded as an accept with its number.
  EXPECT_THAT(Answers(stub.Uploads()),
              ElementsAreArray({"reject:0", "http500", "fault", "malformed", "accept:3000000000",
                                "accept:5", "accept:6", "accept:7", "reject:-7", "reject:-7",
                                "reject:-7", "reject:-7"}));
}

TEST_F(M2MStubTest, HangingAnswerHoldsUpNobodyElse) {
  M2MStub stub({.namespaces = {kArdena}, .plan = "hang,accept*"});
  const Upload u;
  // Shared between the two threads, hence atomic. `hung` is a plain object and is read only after
  // the join.
  std::atomic<bool> hung_done{false};
  Reply hung;
  std::thread first([&] {
    Curl own;
    // Shorter than the default of 5000 ms to keep the test brief, but long enough for the second
    // upload to be answered in the meantime.
    hung = Post(own.handle, stub, u.ContentType(), u.Body(), {}, 1500);
    hung_done = true;
  });
  // The second upload may go out only when the first is on record; otherwise it could take the
  // hang step itself.
  ASSERT_TRUE(orv::test::WaitUntil([&] { return !stub.Uploads().empty(); }, 5s));
  const Reply second = Post(curl_.handle, stub, u);
  // Sampled before the join, because the join waits until the thread has set the flag.
  const bool first_still_waiting = !hung_done;
  first.join();
  EXPECT_TRUE(first_still_waiting);
  // The hanging upload used up no identifier, so the second one gets 1.
  EXPECT_EQ(ResultOf(second, kArdena), 1);
  EXPECT_EQ(hung.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_THAT(Answers(stub.Uploads()), ElementsAre("hang", "accept:1"));
}

TEST_F(M2MStubTest, StopsOnSigtermWhileAnAnswerHangs) {
  M2MStub stub({.namespaces = {kArdena}, .plan = "hang*"});
  const Upload u;
  Reply hung;
  std::thread first([&] {
    Curl own;
    // Far longer than the stop should take, so that the client's own time-out cannot be what ends
    // the transfer.
    hung = Post(own.handle, stub, u.ContentType(), u.Body(), {}, 30000);
  });
  ASSERT_TRUE(orv::test::WaitUntil([&] { return !stub.Uploads().empty(); }, 5s));
  // Comes before the join: the client thread gets its error when the stub goes away, and joining
  // first would wait out the 30 seconds.
  EXPECT_EQ(stub.Stop(), 0);
  first.join();
  // The connection was closed under the client: an error, but not its own time-out.
  EXPECT_NE(hung.code, CURLE_OK);
  EXPECT_NE(hung.code, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(M2MStubTest, ServesOnPort80OfAnyLoopbackAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "port 80 needs root";
  // An address of its own, so that parallel test processes do not meet on port 80.
  const int pid = static_cast<int>(::getpid());
  // The process id supplies the last two octets. For 4660, which is 0x1234, they are 0x12 = 18 and
  // 0x34 | 1 = 53, giving 127.77.18.53. Setting the lowest bit keeps the last octet from being 0.
  const std::string address =
      "127.77." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string((pid & 0xFF) | 1);
  M2MStub stub({.address = address, .port = 80, .namespaces = {kArdena}});
  // The port is written out even when it is the HTTP default.
  EXPECT_EQ(stub.BaseUrl(), "http://" + address + ":80");
  EXPECT_EQ(Exchange(curl_.handle, stub.WsdlUrl(), {}).status, 200);
  EXPECT_EQ(ResultOf(Post(curl_.handle, stub, Upload{}), kArdena), 1);
}

// Uses no fixture, since nothing is sent over HTTP: the stub must give up before it serves.
TEST(M2MStubCommandLineTest, WrongCommandLinesEndWithStatus2) {
  // Each line has a single fault, because the exit status alone does not tell which one was found.
  // The last plans show the value rules: reject takes no positive number, id and the first
  // identifier must not be 0, and an empty step between commas is an error.
  const std::vector<std::vector<std::string>> cases = {
      {"--listen", "127.0.0.1:0"},                          // no namespace
      {"--namespace", kArdena},                             // no address
      {"--listen", "localhost:0", "--namespace", kArdena},  // not an IPv4 address
      {"--listen", "127.0.0.1:70000", "--namespace", kArdena},
      {"--listen", "127.0.0.1:0", "--namespace", kArdena, "--plan", "acept"},
      {"--listen", "127.0.0.1:0", "--namespace", kArdena, "--plan", "reject:5"},
      {"--listen", "127.0.0.1:0", "--namespace", kArdena, "--plan", "id:0"},
      {"--listen", "127.0.0.1:0", "--namespace", kArdena, "--plan", "hang*,accept"},
      {"--listen", "127.0.0.1:0", "--namespace", kArdena, "--plan", "accept,,accept"},
      {"--listen", "127.0.0.1:0", "--namespace", kArdena, "--first-id", "0"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {ORV_M2M_STUB_BINARY, "--die-with-parent"};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    orv::test::ChildProcess p(argv);
    // The limit matters if a wrong command line is accepted: the stub would then go on serving
    // instead of ending.
    EXPECT_EQ(p.Wait(10s), 2);
  }
}

}  // namespace
