#include "service/modem/reintentos_red.h"

#include <algorithm>

std::chrono::milliseconds TReintentosRed::Pausa(int fallos) {
  // Doubling from 1 s, without an overflow however long the run.
  const int exponente = std::clamp(fallos - 1, 0, 16);
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(int64_t{1} << exponente),
                                             kPausaMaxima);
}

void TReintentosRed::Intento(orv::Clock::Mono ahora) {
  en_intento_ = true;
  inicio_intento_ = ahora;
}

bool TReintentosRed::Fallo(orv::PortFault tipo, orv::Clock::Mono ahora) {
  if (fallos_ == 0) primer_fallo_ = ahora;
  if (fallos_ < 1000000) ++fallos_;
  proximo_ = (en_intento_ ? inicio_intento_ : ahora) + Pausa(fallos_);
  en_intento_ = false;
  const uint32_t bit = uint32_t{1} << static_cast<unsigned>(tipo);
  const bool nuevo = (contados_ & bit) == 0;
  contados_ |= bit;
  return nuevo;
}

std::optional<TReintentosRed::TRacha> TReintentosRed::Exito(orv::Clock::Mono ahora) {
  en_intento_ = false;
  if (fallos_ == 0) return std::nullopt;
  const TRacha racha{fallos_, ahora - primer_fallo_};
  fallos_ = 0;
  contados_ = 0;
  return racha;
}
