#include "service/modem/campos_at.h"

#include <climits>

bool TCamposAT::Siguiente(std::string_view prefijo) {
  nivel_ = 0;
  tras_coma_ = false;
  while (siguiente_ < lineas_->size()) {
    const std::string& linea = (*lineas_)[siguiente_++];
    if (linea.starts_with(prefijo)) {
      linea_ = linea;
      en_linea_ = true;
      pos_ = SaltarBlancos(prefijo.size());
      return true;
    }
  }
  linea_ = {};
  en_linea_ = false;
  pos_ = 0;
  return false;
}

size_t TCamposAT::SaltarBlancos(size_t desde) const {
  while (desde < linea_.size() && (linea_[desde] == ' ' || linea_[desde] == '\t')) ++desde;
  return desde;
}

size_t TCamposAT::FinDeCampo(size_t fin) const {
  const size_t q = SaltarBlancos(fin);
  if (q == linea_.size() || linea_[q] == ',' || (nivel_ > 0 && linea_[q] == ')')) return q;
  return std::string_view::npos;
}

void TCamposAT::Avanzar(size_t desde) {
  pos_ = desde;
  tras_coma_ = false;
  if (desde < linea_.size() && linea_[desde] == ',') {
    pos_ = SaltarBlancos(desde + 1);
    tras_coma_ = true;
  }
}

bool TCamposAT::HayMas() const {
  if (!en_linea_) return false;
  if (tras_coma_) return true;
  return pos_ < linea_.size() && !(nivel_ > 0 && linea_[pos_] == ')');
}

std::string_view TCamposAT::Resto() const {
  return en_linea_ ? linea_.substr(pos_) : std::string_view();
}

bool TCamposAT::Numero(int& n) {
  if (!HayMas()) return false;
  size_t p = pos_;
  const bool negativo = p < linea_.size() && linea_[p] == '-';
  if (negativo) ++p;
  // Limits kept in a wider type so no step can overflow: INT_MIN's magnitude is INT_MAX + 1.
  const long long limite = negativo ? static_cast<long long>(INT_MAX) + 1 : INT_MAX;
  long long valor = 0;
  const size_t inicio = p;
  for (; p < linea_.size() && linea_[p] >= '0' && linea_[p] <= '9'; ++p) {
    valor = valor * 10 + (linea_[p] - '0');
    if (valor > limite) return false;
  }
  if (p == inicio) return false;
  const size_t q = FinDeCampo(p);
  if (q == std::string_view::npos) return false;
  n = static_cast<int>(negativo ? -valor : valor);
  Avanzar(q);
  return true;
}

bool TCamposAT::Texto(std::string& s) {
  if (!HayMas() || pos_ >= linea_.size() || linea_[pos_] != '"') return false;
  const size_t cierre = linea_.find('"', pos_ + 1);
  if (cierre == std::string_view::npos) return false;
  const size_t q = FinDeCampo(cierre + 1);
  if (q == std::string_view::npos) return false;
  s.assign(linea_.substr(pos_ + 1, cierre - pos_ - 1));
  Avanzar(q);
  return true;
}

bool TCamposAT::TextoSinComillas(std::string& s) {
  if (!HayMas() || (pos_ < linea_.size() && linea_[pos_] == '"')) return false;
  size_t fin = pos_;
  while (fin < linea_.size() && linea_[fin] != ',' && !(nivel_ > 0 && linea_[fin] == ')')) ++fin;
  size_t ultimo = fin;
  while (ultimo > pos_ && (linea_[ultimo - 1] == ' ' || linea_[ultimo - 1] == '\t')) --ultimo;
  s.assign(linea_.substr(pos_, ultimo - pos_));
  Avanzar(fin);
  return true;
}

bool TCamposAT::Saltar() {
  if (!HayMas()) return false;
  size_t fin = pos_;
  if (fin < linea_.size() && linea_[fin] == '"') {
    fin = linea_.find('"', fin + 1);
    if (fin == std::string_view::npos) return false;
    ++fin;
  } else if (fin < linea_.size() && linea_[fin] == '(') {
    int abiertos = 0;
    bool en_comillas = false;
    for (; fin < linea_.size(); ++fin) {
      const char c = linea_[fin];
      if (c == '"') en_comillas = !en_comillas;
      if (en_comillas) continue;
      if (c == '(') ++abiertos;
      if (c == ')' && --abiertos == 0) break;
    }
    if (fin == linea_.size()) return false;  // never closed
    ++fin;
  } else {
    while (fin < linea_.size() && linea_[fin] != ',' && !(nivel_ > 0 && linea_[fin] == ')')) ++fin;
  }
  const size_t q = FinDeCampo(fin);
  if (q == std::string_view::npos) return false;
  Avanzar(q);
  return true;
}

bool TCamposAT::AbrirLista() {
  if (!HayMas() || pos_ >= linea_.size() || linea_[pos_] != '(') return false;
  ++nivel_;
  pos_ = SaltarBlancos(pos_ + 1);
  tras_coma_ = false;
  return true;
}

bool TCamposAT::CerrarLista() {
  if (!en_linea_ || nivel_ == 0 || pos_ >= linea_.size() || linea_[pos_] != ')') return false;
  --nivel_;
  const size_t q = FinDeCampo(pos_ + 1);
  if (q == std::string_view::npos) {
    ++nivel_;
    return false;
  }
  Avanzar(q);
  return true;
}
