// Readings of the terminals' answers: pure functions from answer to value, kept apart from
// the automaton that sends the commands. `lineas` are the answer's information lines in
// order, each trimmed, without the final result; `final` is that final result line ("OK",
// "ERROR", "+CME ERROR: 10", or a maker's own final such as WAVECOM's "+CPIN: READY").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/modem/estados_modem.h"

// Manufacturer named in the answer to AT+CGMI: the first maker of orv::Fabricantes() whose
// name is found anywhere in a line in capitals; "" when none.
std::string FabricanteDeCGMI(const std::vector<std::string>& lineas);

struct TModeloFirmware {
  std::string modelo;    // model text without the manufacturer ("" when no code was found)
  std::string firmware;  // firmware text after the cuts
};
// Model and firmware from the answer to AT+CGMR (its lines joined by CR LF): codes "Q2406B"
// (WISMO), "FSU001" (SUPREME), "SIM300C" (300C), "SIM300D" (300D) searched in capitals in
// this order, then "REVISION: M66" (M66); see the cuts in the implementation.
TModeloFirmware ModeloDeCGMR(const std::vector<std::string>& lineas);

// The answer to a query that gives one text (AT+CGMM, AT+CGSN): its first line, whole; ""
// when there is none.
std::string TextoDeConsulta(const std::vector<std::string>& lineas);

// The serial speed is automatic: the answer to AT+IPR? is one "+IPR: <rate>" line with rate 0.
bool VelocidadAutomaticaDeIPR(const std::vector<std::string>& lineas);

// Card serial from AT+CCID: the first line whose text between its first two quotation marks
// (or the line itself when unquoted, or up to its end when the closing mark is lost) is 19 or
// 20 characters long. For TELIT, from AT#CCID: the first "#CCID:" line's value, trimmed.
// "" when none.
std::string IccidDeCCID(const std::vector<std::string>& lineas, bool telit);

// Own number from AT+CPBR=1 (the "+CPBR: 1,\"N\",<type>..." line) and from AT+CNUM (the first
// "+CNUM: <alpha>,\"N\",<type>..." line with a number): N trimmed; "" when the answer holds
// none.
std::string NumeroDeCPBR(const std::vector<std::string>& lineas);
std::string NumeroDeCNUM(const std::vector<std::string>& lineas);

// PIN state from the answer to AT+CPIN? (WAVECOM ends it with "+CPIN: <code>" as final
// result, so `final` is read too): "ERROR" anywhere (kSinSim) wins, then a "+CPIN:" line with
// READY, SIM PUK[2], SIM PIN[2], SIM BLOCK, in that order. Nothing when none of these is there
// ("PH-SIM PIN" and others).
std::optional<TEstadoPin> EstadoPinDeCPIN(const std::string& final,
                                          const std::vector<std::string>& lineas);

// PIN protection off. Plain AT+CLCK="SC",2: exactly one "+CLCK:" line, and it is "+CLCK: 0".
// `en_lista` (WAVECOM's AT+CLCK?, the maker table's bloqueo_pin_en_lista): the ("SC",<status>)
// group of a "+CLCK:" line's list has status 0.
bool PinDesactivadoDeCLCK(const std::vector<std::string>& lineas, bool en_lista);

// SIM present. `sim_por_coma_uno` (the maker table's flag; AT+CSMINS?, AT+QSIMSTAT?): some
// line holds ",1". Otherwise (AT+CPIN?): `final` does not hold "ERROR". A maker with no SIM
// query counts as no SIM: the caller does not ask.
bool SimPresente(bool sim_por_coma_uno, const std::string& final,
                 const std::vector<std::string>& lineas);

// The attempts left are not known (also logged so: "Quedan -1 intentos").
inline constexpr int kIntentosDesconocidos = -1;
// Attempts left from AT+CPINC (WAVECOM, "+CPINC: 3,3,10,10") or AT+SPIC (SIMCOM, "+SPIC:
// 3,3,10,10"): field `campo` (1-based, as the maker table gives it) of the first line that
// begins with the command's answer prefix ("+CPINC:" for "AT+CPINC"). kIntentosDesconocidos
// when there is no such line or field, when the field is not a count, or when `campo` is not
// positive (the maker has no such query).
int IntentosQuedan(const std::vector<std::string>& lineas, std::string_view comando, int campo);

// The terminal is ready: exactly one "+CPAS:" line, and it is "+CPAS: 0" (or also "+CPAS: 3"
// when `o_sonando`). Other lines, unsolicited ones, are not looked at.
bool TerminalListo(const std::vector<std::string>& lineas, bool o_sonando = false);

// Operator from AT+CSPN? (the first "+CSPN:" line: "+CSPN: \"NAME\",<mode>" gives NAME as
// written) and from AT+COPS? (the first "+COPS:" line's third field, trimmed: "+COPS:
// 0,0,\"NAME\"" and "+COPS: 0,0,\"NAME\",7" both give NAME; a closing mark lost keeps the
// rest of the line). "" when the answer holds none.
std::string OperadorDeCSPN(const std::vector<std::string>& lineas);
std::string OperadorDeCOPS(const std::vector<std::string>& lineas);
// The first "+COPS:" line carries more than the mode ("+COPS: 0,0", with or without a name):
// the terminal answered for a network, so the query need not be counted as another failure.
bool CopsMasQueElModo(const std::vector<std::string>& lineas);

// Registration status in the answer to AT+CREG?: "+CREG: <n>,<stat>[,<lac>,<ci>...]", the first
// such line ("+CREG: 0,5" gives kItinerancia); kSinEstado when there is none or <stat> is no
// status (0..10).
TRegistroRed EstadoRegistroDeCREG(const std::vector<std::string>& lineas);
// Status in an unsolicited "+CREG: <stat>[,\"<lac>\",\"<ci>\"...]" line. A line whose second
// field is a number is the answer to AT+CREG? ("+CREG: 0,1"), not an unsolicited one: nothing,
// as for any line that is not "+CREG:" or whose status is not one of 0..10.
std::optional<TRegistroRed> EstadoRegistroDeCREGNoSolicitado(const std::string& linea);

// The answer to AT+CSQ is a signal report: its first line begins with "+CSQ" (whatever
// CalidadDeCSQ then reads in it).
bool HayInformeDeCSQ(const std::vector<std::string>& lineas);
// Signal quality in the answer to AT+CSQ, the first "+CSQ: <rssi>,<ber>" line ("+CSQ: 20,0"
// gives 20): 0..31, or 99 "not known". 99 too for anything else: no such line, no <ber>, a
// <rssi> that is not a number or is out of range ("+CSQ: 99999999,0", "+CSQ: -5,0").
int CalidadDeCSQ(const std::vector<std::string>& lineas);

// SMS centre in an answer to AT+CSCA? closed by "OK" whose first line is "+CSCA:
// \"<number>\",<type>": the number; "" otherwise (also for an empty number).
std::string CentroDeCSCA(const std::string& final, const std::vector<std::string>& lineas);

// One message of a text-mode listing of AT+CMGL.
struct TSmsRecibido {
  std::optional<int> indice;        // nothing when the listed index is no number, or negative
  std::string remitente;            // the header's sender, as written
  std::vector<std::string> lineas;  // the text's lines, empty ones left out
  std::string texto;                // the lines joined by " / ", for the log
};
// The messages of a text-mode listing, in listed order. A header is a line that begins with
// "+CMGL: <index>,\"<status>\",\"<sender>\",[<alpha>],\"<time stamp>\"" (further fields such
// as ",145,12" allowed); the lines after it up to the next header are its text, whatever they
// hold ("OK", or "+CMGL: " anywhere but as a whole header at the start). Lines before the
// first header are not a message's. Two headers with the same index are two messages: the
// caller deletes each index once.
std::vector<TSmsRecibido> MensajesDeCMGL(const std::vector<std::string>& lineas);

// Forwarding for voice in the answer to a query AT+CCFC=R,2: the first "+CCFC:" line for
// voice (class 1), wherever it is among the classes, says whether it is active ("+CCFC:
// 1,1,...": true; "+CCFC: 0,1": false). Nothing when there is none, or its status is neither.
std::optional<bool> DesvioDeVozActivo(const std::vector<std::string>& lineas);
// Forwarding number in the answer to a query AT+CCFC=R,2 that finds it active for voice:
// the first "+CCFC: 1,1,\"<number>\",..." line; nothing when not active or no number is there.
std::optional<std::string> NumeroDeCCFC(const std::vector<std::string>& lineas);

// Numbers and codes that go into AT command lines: digits only (a number may begin with
// "+"), at most 16 of them. Anything else could end the command line and start another.
bool CodigoValido(const std::string& codigo);
bool NumeroValido(const std::string& numero);

// The caller of an incoming call in the answer to AT+CLCC: the first "+CLCC: <id>,<dir>,
// <stat>,<mode>,<mpty>[,<number>,<type>...]" line of a call to this terminal (<dir> 1) that
// is ringing (4), waiting (5) or already answered (0). Its number without blanks or control
// characters; "" when withheld (empty or missing). Nothing when no such call is listed.
std::optional<std::string> LlamadaEntranteDeCLCC(const std::vector<std::string>& lineas);
// Caller's number in an unsolicited "+CLIP: \"N\",<type>,..." line, without blanks or control
// characters; "" when withheld ("+CLIP: \"\",128", "+CLIP: ,128"). Nothing when the line is
// not "+CLIP:".
std::optional<std::string> NumeroDeCLIP(const std::string& linea);
