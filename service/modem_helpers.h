// Readings of the terminals' answers: pure functions from answer text to value, kept apart
// from the automaton that sends the commands. `cad_ant` is the text of the answer lines
// before the final "OK" (lines joined by CR LF), `cad` the last line.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Manufacturer named in the answer to AT+CGMI: the first of "WAVECOM", "SIMCOM", "TELIT",
// "QUECTEL" found anywhere in the answer in capitals; "" when none.
std::string FabricanteDeCGMI(const std::string& cad_ant);

struct TModeloFirmware {
  std::string modelo;    // model text without the manufacturer ("" when no code was found)
  std::string firmware;  // firmware text after the cuts
};
// Model and firmware from the answer to AT+CGMR: codes "Q2406B" (WISMO), "FSU001"
// (SUPREME), "SIM300C" (300C), "SIM300D" (300D) searched in capitals in this order, then
// "REVISION: M66" (M66); see the cuts in the implementation.
TModeloFirmware ModeloDeCGMR(const std::string& cad_ant);

// Card serial from AT+CCID (text between the first two quotation marks, or all of it; kept
// only when 19 or 20 characters long) or, for TELIT, from AT#CCID (from the seventh
// character on, trimmed). "" when none.
std::string IccidDeCCID(const std::string& cad_ant, bool telit);

// Own number from AT+CPBR=1 ("+CPBR: 1,\"N\",...") and from AT+CNUM ("+CNUM: ...,\"N\",...");
// "" when the answer holds none.
std::string NumeroDeCPBR(const std::string& cad_ant);
std::string NumeroDeCNUM(const std::string& cad_ant);

// PIN state in the text cad + cad_ant of AT+CPIN?: first match of "ERROR" (0),
// "+CPIN: READY" (1), "+CPIN: SIM PUK" (-2), "+CPIN: SIM PIN" (-1), "+CPIN: SIM BLOCK" (-4).
std::optional<int> EstadoPinDeCPIN(const std::string& texto);

// PIN protection off: "+CLCK: 0" exactly (AT+CLCK="SC",2), or for WAVECOM ("SC",0) after
// the first character of the answer to AT+CLCK?.
bool PinDesactivadoDeCLCK(const std::string& cad_ant, bool wavecom);

// SIM present: SIMCOM (AT+CSMINS?) and QUECTEL (AT+QSIMSTAT?) when cad_ant contains ",1";
// WAVECOM and TELIT (AT+CPIN?) when cad does not contain "ERROR"; never for other makers.
bool SimPresente(const std::string& fabricante, const std::string& cad, const std::string& cad_ant);

// Attempts left from AT+CPINC (WAVECOM) or AT+SPIC (SIMCOM): PIN, the character at position
// 9 (WAVECOM) or 8 (SIMCOM); PUK, two characters from 13 or 12 with "," as a blank, trimmed.
// -1 when not a number or another manufacturer.
int IntentosQuedan(const std::string& cad_ant, const std::string& fabricante, bool puk);

// The terminal is ready: cad_ant is exactly "+CPAS: 0" (or also "+CPAS: 3" when `o_sonando`).
bool TerminalListo(const std::string& cad_ant, bool o_sonando = false);

// Operator from AT+CSPN? ("+CSPN: \"NAME\",0": the text from the ninth character up to the
// closing quotation mark) and from AT+COPS? (the text after the first ",\"" up to the
// closing quotation mark: "+COPS: 0,0,\"NAME\"" and "+COPS: 0,0,\"NAME\",7" both give NAME).
// "" when the answer holds none.
std::string OperadorDeCSPN(const std::string& cad_ant);
std::string OperadorDeCOPS(const std::string& cad_ant);

// Registration status in the answer to AT+CREG? ("+CREG: 0,5" gives 5): the digit right
// after the first comma; -1 when there is no comma or no digit there.
int EstadoRegistroDeCREG(const std::string& cad_ant);
// Signal quality in the answer to AT+CSQ ("+CSQ: 20,0" gives 20, 99 is "not known"): the
// text from the seventh character up to the first comma, trimmed; 0 when it is no number.
int CalidadDeCSQ(const std::string& cad_ant);

// SMS centre in the answer to AT+CSCA? ("+CSCA: \"+34609090999\",145" before "OK"): the text
// after the first quotation mark up to the next `",`; "" when the answer is not one.
std::string CentroDeCSCA(const std::string& cad, const std::string& cad_ant);

// One message of a text-mode listing of AT+CMGL.
struct TSmsRecibido {
  std::optional<int> indice;  // nothing when the listed index is not a number
  std::string remitente;      // "" when the header is not of the usual form
  std::string texto;          // everything after the time stamp's closing quotation mark
};
// The messages of a listing whose lines came run together ("+CMGL: 1,\"REC UNREAD\",
// \"+34600\",,\"26/12/16,10:00:00+04\"Hola+CMGL: 2,..."), in listed order; none when the
// listing does not begin with "+CMGL: ".
std::vector<TSmsRecibido> MensajesDeCMGL(const std::string& cad_ant);

// Forwarding number in the answer to a query AT+CCFC=R,2 that finds it active for voice
// ("+CCFC: 1,1,\"+34600111222\",145"); nothing when not active or no number is there.
std::optional<std::string> NumeroDeCCFC(const std::string& cad_ant);

// Numbers and codes that go into AT command lines: digits only (a number may begin with
// "+"), at most 16 of them. Anything else could end the command line and start another.
bool CodigoValido(const std::string& codigo);
bool NumeroValido(const std::string& numero);

// Caller's number in the answer to AT+CLCC, read from the first "+CLCC: " on (lines before
// it, such as an unsolicited +CMTI, are not part of the call list): the text between the first
// two quotation marks without blanks or control characters, else the sixth comma-separated
// field without quotation marks. With several calls, the first one's. "" when none.
std::string ExtraerTelefono(const std::string& respuesta);
// Caller's number in an unsolicited "+CLIP: \"N\",129,..." line; "" when none.
std::string NumeroDeCLIP(const std::string& linea);
