#include "viewer/lista_contactos.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

namespace {

// Runs of consecutive indexes in an ascending list.
template <class T, class Indice>
size_t Tramos(const std::vector<T>& v, Indice indice) {
  size_t n = 0;
  for (size_t i = 0; i < v.size(); ++i)
    if (i == 0 || indice(v[i]) != indice(v[i - 1]) + 1) ++n;
  return n;
}

bool Demasiados(const TCambiosContactos& c) {
  // Changed rows count one by one, removals and insertions by run: 5000 rows leaving at the end
  // are a single run, while 65 scattered removals exceed the limit of 64.
  return c.cambiadas.size() > TListaContactos::kMaxCambiadas ||
         Tramos(c.quitadas, [](size_t i) { return i; }) + Tramos(c.nuevas, [](const auto& p) {
           return p.first;
         }) > TListaContactos::kMaxTramos;
}

bool Valido(const TFilasContacto& filas, const TCambiosContactos& c) {
  if (filas.size() != c.previas) return false;
  for (const auto& [i, fila] : c.cambiadas)
    if (i >= c.previas) return false;
  for (size_t k = 0; k < c.quitadas.size(); ++k)
    if (c.quitadas[k] >= c.previas || (k > 0 && c.quitadas[k] <= c.quitadas[k - 1])) return false;
  const size_t quedan = c.previas - c.quitadas.size();
  // The k-th insertion meets a list of quedan + k rows, and an index equal to that size appends.
  // With previas 10 and 3 removals, the first new index may be at most 7 and the second at most 8.
  for (size_t k = 0; k < c.nuevas.size(); ++k)
    if (c.nuevas[k].first > quedan + k || (k > 0 && c.nuevas[k].first <= c.nuevas[k - 1].first))
      return false;
  return quedan + c.nuevas.size() == c.total;
}

}  // namespace

bool AntesEnLista(const TFilaContacto& a, const TFilaContacto& b) {
  return a.fh != b.fh ? a.fh > b.fh : a.id > b.id;
}

size_t PosicionEnLista(const TFilasContacto& filas, orv::DbTimestamp fh, int64_t id) {
  // The rule of AntesEnLista written out against the pair: the two must change together. Past the
  // last row the result is filas.size(), so callers check it before reading.
  const auto p = std::partition_point(filas.begin(), filas.end(), [&](const TFilaContacto& f) {
    return f.fh != fh ? f.fh > fh : f.id > id;
  });
  return static_cast<size_t>(p - filas.begin());
}

bool AplicarCambios(TFilasContacto& filas, TCambiosContactos&& c, const TAvisosCambios& avisos) {
  if (c.completa || !Valido(filas, c)) return false;
  for (size_t i = 0; i < c.cambiadas.size();) {
    size_t j = i;
    filas[c.cambiadas[j].first] = std::move(c.cambiadas[j].second);
    while (j + 1 < c.cambiadas.size() && c.cambiadas[j + 1].first == c.cambiadas[j].first + 1) {
      ++j;
      filas[c.cambiadas[j].first] = std::move(c.cambiadas[j].second);
    }
    if (avisos.cambiadas) avisos.cambiadas(c.cambiadas[i].first, c.cambiadas[j].first);
    i = j + 1;
  }
  // From the last run back, so that the indexes still to come stay where they were.
  for (size_t fin = c.quitadas.size(); fin > 0;) {
    // With removals 2, 3, 8, 9 this finds 8..9 first and then 2..3; erasing 2..3 first would turn
    // old row 8 into row 6.
    size_t inicio = fin - 1;
    while (inicio > 0 && c.quitadas[inicio - 1] + 1 == c.quitadas[inicio]) --inicio;
    const size_t a = c.quitadas[inicio], b = c.quitadas[fin - 1];
    if (avisos.antes_de_quitar) avisos.antes_de_quitar(a, b);
    filas.erase(filas.begin() + static_cast<std::ptrdiff_t>(a),
                filas.begin() + static_cast<std::ptrdiff_t>(b + 1));
    if (avisos.quitadas) avisos.quitadas();
    fin = inicio;
  }
  // Ascending: every row before a run is already in its final place.
  std::vector<TFilaContacto> tramo;
  for (size_t i = 0; i < c.nuevas.size();) {
    size_t j = i + 1;
    while (j < c.nuevas.size() && c.nuevas[j].first == c.nuevas[j - 1].first + 1) ++j;
    tramo.clear();
    for (size_t k = i; k < j; ++k) tramo.push_back(std::move(c.nuevas[k].second));
    const size_t a = c.nuevas[i].first;
    if (avisos.antes_de_insertar) avisos.antes_de_insertar(a, a + tramo.size() - 1);
    filas.insert(filas.begin() + static_cast<std::ptrdiff_t>(a),
                 std::make_move_iterator(tramo.begin()), std::make_move_iterator(tramo.end()));
    if (avisos.insertadas) avisos.insertadas();
    i = j;
  }
  return true;
}

void TListaContactos::LecturaCompletaTras(std::chrono::milliseconds plazo) {
  plazo_ventana_ = std::max(plazo, std::chrono::milliseconds(0));
}

int64_t TListaContactos::DesdeCambio() {
  const orv::Clock::Mono limite = reloj_.Monotonic() - kEsperaCommit;
  while (vistos_.size() > 1 && vistos_[1].first <= limite) vistos_.pop_front();
  return vistos_.empty() ? 0 : vistos_.front().second;
}

void TListaContactos::Olvidar() {
  // filas_ itself stays; with conocida_ false, Leer skips Diferencia and marks the answer
  // completa.
  conocida_ = false;
  ventana_pendiente_ = true;
}

TCambiosContactos TListaContactos::Leer(TFuenteContactos& fuente, int horas, Modo modo) {
  const orv::Clock::Mono inicio = reloj_.Monotonic();
  bool ventana = modo != Modo::kCambios || ventana_pendiente_ || !conocida_ || horas != horas_ ||
                 inicio - ultima_ventana_ >= plazo_ventana_;
  TCambiosContactos c;
  size_t leidas = 0;
  bool por_cambio = false;
  try {
    por_cambio = fuente.NumeraCambios();
    if (!ventana) {
      TLecturaContactos lectura;
      if (por_cambio) {
        lectura = fuente.LeerPorCambio(horas, DesdeCambio());
      } else {
        std::vector<int64_t> pedidas;
        pedidas.reserve(sin_enviar_.size() + huecos_.size());
        for (const auto& [id, fh] : sin_enviar_) pedidas.push_back(id);
        pedidas.insert(pedidas.end(), huecos_.begin(), huecos_.end());
        std::sort(pedidas.begin(), pedidas.end());
        lectura = fuente.LeerCambios(horas, max_id_, pedidas);
      }
      leidas = lectura.filas.size();
      // The server's clock went back: rows that had left the window may be in it again.
      ventana = lectura.corte < corte_;
      if (!ventana) {
        corte_ = lectura.corte;
        c = Incremento(std::move(lectura));
        TCambiosContactos copia = c;
        if (AplicarCambios(filas_, std::move(copia))) {
          c.completa = Demasiados(c);
        } else {  // never expected: start again from the whole window, as a whole list
          c = {};
          conocida_ = false;
          ventana = true;
        }
      }
    }
    if (ventana) {
      TLecturaContactos lectura = fuente.LeerVentana(horas);
      std::vector<TFilaContacto>& nuevas = lectura.filas;
      if (!std::is_sorted(nuevas.begin(), nuevas.end(), AntesEnLista))
        std::sort(nuevas.begin(), nuevas.end(), AntesEnLista);
      if (modo != Modo::kReemplazar && conocida_) c = Diferencia(nuevas);
      c.completa = c.completa || modo == Modo::kReemplazar || !conocida_ || Demasiados(c);
      c.previas = filas_.size();
      leidas += nuevas.size();
      filas_.assign(std::make_move_iterator(nuevas.begin()), std::make_move_iterator(nuevas.end()));
      corte_ = lectura.corte;
      max_id_ = 0;
      ultima_ventana_ = inicio;
    }
  } catch (...) {
    // The list is as the receiver holds it; only the next read is whole.
    ventana_pendiente_ = true;
    throw;
  }
  if (c.completa) {
    c.cambiadas.clear();
    c.quitadas.clear();
    c.nuevas.clear();
    c.filas = filas_;
  }
  c.total = filas_.size();
  c.ventana = ventana;
  c.leidas = leidas;
  conocida_ = true;
  ventana_pendiente_ = false;
  horas_ = horas;
  if (!por_cambio) {
    Recordar();
    vistos_.clear();
  } else {
    // The highest change number seen by the end of this read: a read of changes brought its
    // rows in `c` (or the whole list), a whole read the list. The unsent rows and the gaps
    // below the highest ID are not needed: rows are not asked for by ID.
    int64_t visto = 0;
    if (ventana || c.completa) {
      for (const TFilaContacto& f : filas_) visto = std::max(visto, f.cambio);
    } else {
      for (const auto& [i, f] : c.cambiadas) visto = std::max(visto, f.cambio);
      for (const auto& [i, f] : c.nuevas) visto = std::max(visto, f.cambio);
    }
    sin_enviar_.clear();
    huecos_.clear();
    max_id_ = 0;
    // A whole read that finds less than was seen (another database, rows gone) starts over.
    if (ventana && !vistos_.empty() && visto < vistos_.back().second) vistos_.clear();
    if (!vistos_.empty()) visto = std::max(visto, vistos_.back().second);
    vistos_.emplace_back(reloj_.Monotonic(), visto);
    DesdeCambio();  // forgets what is no longer needed
  }
  return c;
}

// Both lists in list order: one walk finds the rows that stay (changed or not), left or came.
TCambiosContactos TListaContactos::Diferencia(const std::vector<TFilaContacto>& nuevas) const {
  // cambiadas and quitadas carry positions in filas_, nuevas positions in the new list. Old rows
  // 9, 7, 5 against new rows 10, 9, 5 give an insertion at 0 and a removal at 1.
  TCambiosContactos c;
  size_t i = 0, j = 0;
  while (i < filas_.size() || j < nuevas.size()) {
    if (j == nuevas.size() || (i < filas_.size() && AntesEnLista(filas_[i], nuevas[j]))) {
      c.quitadas.push_back(i++);
    } else if (i == filas_.size() || AntesEnLista(nuevas[j], filas_[i])) {
      c.nuevas.emplace_back(j, nuevas[j]);
      ++j;
    } else {
      if (!(filas_[i] == nuevas[j])) c.cambiadas.emplace_back(i, nuevas[j]);
      ++i;
      ++j;
    }
    // Counts rows, not runs as Demasiados does: more than 8 * 64 = 512 rows moved end the walk.
    if (c.cambiadas.size() > kMaxCambiadas ||
        c.nuevas.size() + c.quitadas.size() > 8 * kMaxTramos) {
      c.completa = true;  // the rest need not be listed
      break;
    }
  }
  return c;
}

TCambiosContactos TListaContactos::Incremento(TLecturaContactos&& lectura) const {
  TCambiosContactos c;
  const size_t n = filas_.size();
  // Newest first: the rows that left the window are the last ones.
  const size_t dentro = static_cast<size_t>(
      std::partition_point(filas_.begin(), filas_.end(),
                           [&](const TFilaContacto& f) { return f.fh > lectura.corte; }) -
      filas_.begin());
  std::vector<TFilaContacto>& leidas = lectura.filas;
  std::sort(leidas.begin(), leidas.end(), AntesEnLista);
  leidas.erase(std::unique(leidas.begin(), leidas.end(),
                           [](const TFilaContacto& a, const TFilaContacto& b) {
                             return a.id == b.id && a.fh == b.fh;
                           }),
               leidas.end());
  std::unordered_set<int64_t> vistas;
  std::vector<TFilaContacto> llegadas;
  for (TFilaContacto& f : leidas) {
    // Marked even when the row's time lies outside the window: only an ID that did not come back
    // counts as gone.
    vistas.insert(f.id);
    const size_t p = PosicionEnLista(filas_, f.fh, f.id);
    if (p < n && filas_[p].id == f.id && filas_[p].fh == f.fh) {
      if (p < dentro && !(filas_[p] == f)) c.cambiadas.emplace_back(p, std::move(f));
    } else if (f.fh > lectura.corte) {
      llegadas.push_back(std::move(f));
    }
  }
  // An unsent row asked for that did not come back is gone from the table (with change
  // numbers none is asked for: the list keeps none).
  for (const auto& [id, fh] : sin_enviar_) {
    if (vistas.count(id) != 0) continue;
    const size_t p = PosicionEnLista(filas_, fh, id);
    // Rows from dentro on are added by the next loop; taking them here too would list an index
    // twice, which Valido rejects.
    if (p < dentro && filas_[p].id == id) c.quitadas.push_back(p);
  }
  for (size_t i = dentro; i < n; ++i) c.quitadas.push_back(i);
  std::sort(c.quitadas.begin(), c.quitadas.end());
  std::sort(c.cambiadas.begin(), c.cambiadas.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t k = 0; k < llegadas.size(); ++k) {
    const size_t p = PosicionEnLista(filas_, llegadas[k].fh, llegadas[k].id);
    // p counts old rows, so the removals before it come off and the k arrivals already placed are
    // added. With removals 1 and 4 and two arrivals at p = 3, the new indexes are 3 - 1 + 0 = 2
    // and 3 - 1 + 1 = 3.
    const size_t quitadas_antes = static_cast<size_t>(
        std::lower_bound(c.quitadas.begin(), c.quitadas.end(), p) - c.quitadas.begin());
    c.nuevas.emplace_back(p - quitadas_antes + k, std::move(llegadas[k]));
  }
  c.previas = n;
  c.total = n - c.quitadas.size() + c.nuevas.size();
  return c;
}

void TListaContactos::Recordar() {
  int64_t max_id = max_id_;
  for (const TFilaContacto& f : filas_) max_id = std::max(max_id, f.id);
  max_id_ = max_id;
  sin_enviar_.clear();
  const int64_t desde = std::max<int64_t>(0, max_id_ - kHuecosVigilados);
  // One flag per ID from desde + 1 to max_id_. With max_id_ 100, desde is 36 and ID 90 takes slot
  // 90 - 36 - 1 = 53, which the last loop turns back into 90. With max_id_ 0 there are no slots
  // and so no gaps.
  std::vector<bool> presentes(static_cast<size_t>(max_id_ - desde), false);
  for (const TFilaContacto& f : filas_) {
    // The time is kept beside the ID because Incremento finds the row again by binary search,
    // which needs both.
    if (!f.web) sin_enviar_.emplace_back(f.id, f.fh);
    if (f.id > desde && f.id <= max_id_) presentes[static_cast<size_t>(f.id - desde - 1)] = true;
  }
  huecos_.clear();
  for (size_t k = 0; k < presentes.size(); ++k)
    if (!presentes[k]) huecos_.push_back(desde + 1 + static_cast<int64_t>(k));
}
