// The modem's status texts and the pieces its messages are made of, in one place.
#pragma once

namespace frases {

// These are plain C strings: joining two with + needs a std::string on one side, and == compares
// addresses, not text.
inline constexpr const char* kConectando = "Conectando";
inline constexpr const char* kBuscandoTerminal = "Buscando terminal";
// Brings its own leading space, so it goes straight after a text: "Conectando" becomes "Conectando
// ...".
inline constexpr const char* kPuntosSuspensivos = " ...";
inline constexpr const char* kPuertoNoExiste = "Puerto no existe";
inline constexpr const char* kErrorComunicacion = "Error de comunicación";
inline constexpr const char* kOcupado = "Ocupado por otro proceso.";
inline constexpr const char* kSinConexion = "Sin conexión.";
inline constexpr const char* kSinConexionRed = "Sin conexión con el puerto en red";
inline constexpr const char* kNoCompatible = "Terminal no compatible";
// Has no spaces of its own, unlike kRoaming, so whoever joins it adds them.
inline constexpr const char* kEn = "en";
inline constexpr const char* kModemParado = "MODEM PARADO";
inline constexpr const char* kReseteando = "Reseteando";
// Takes two strings. The number, order and type of the placeholders must match the arguments given
// wherever a text like this is formatted.
inline constexpr const char* kTerminalConectado = "Terminal conectado. %s %s";
inline constexpr const char* kRoaming = " - ROAMING !";
inline constexpr const char* kFaltaPin = "Falta PIN. (haga doble clic para introducirlo.)";
inline constexpr const char* kFaltaPuk =
    "Necesario desbloqueo (PUK). (haga doble clic para introducirlo.)";
inline constexpr const char* kSimBloqueada = "SIM BLOQUEADA.";
inline constexpr const char* kNoHaySim = "No hay tarjeta SIM.";
// Already ends in dots, so kPuntosSuspensivos must not follow it.
inline constexpr const char* kNegociando = "Negociando %s ...";
inline constexpr const char* kDesactivandoPin = "Desactivando PIN ...";
inline constexpr const char* kCodigoAceptado = "Código %s aceptado";
inline constexpr const char* kCodigoIncorrecto = "Código %s incorrecto";
inline constexpr const char* kQuedanIntentos = "Quedan %d intentos";
// Takes an integer, not a string: 5 gives "los últimos 5 intentos".
inline constexpr const char* kAlertaConexion =
    "Alerta de conexión del terminal: Han fallado los últimos %d intentos";
inline constexpr const char* kIniciadoHilo = "Iniciado hilo de %s.";
inline constexpr const char* kFueraDeRed = "Fuera de red.";
inline constexpr const char* kBuscandoRed = "Buscando red GSM ...";
inline constexpr const char* kRegistrandoRed = "Registrando en la red GSM ...";
// The level goes in as text, so a number must be converted first.
inline constexpr const char* kCoberturaMuyBaja = "Cobertura muy baja: %s";
// Three strings, the duration first: "10 minutos" gives "durante mas de 10 minutos". The terminal
// and the detail in brackets follow.
inline constexpr const char* kAlertaCobertura =
    "Alerta cobertura muy baja durante mas de %s en terminal %s (%s)";
inline constexpr const char* kMinutos = "minutos";
// Two strings and no duration, so the arguments of kAlertaCobertura do not fit here unchanged.
inline constexpr const char* kCoberturaRecuperada =
    "Recuperado nivel normal de cobertura en terminal %s (%s)";
inline constexpr const char* kEnviandoMensaje = "Enviando mensaje al %s ...";
// The sender goes first, then the message.
inline constexpr const char* kRecibidoSms = "Recibido SMS desde %s: %s";

}  // namespace frases
