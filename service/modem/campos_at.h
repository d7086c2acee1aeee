// Reading the fields of a terminal's answer, line by line. The answer's information lines
// (trimmed, without the final result) are walked in order: Siguiente() picks the next line
// with a given prefix, and each read takes one comma-separated field of it. Blanks around
// fields are ignored. A read that fails leaves the position where it was, so the caller may
// try another kind of field or skip it. Nothing here throws, whatever the line holds.
//
//   TCamposAT campos(lineas);
//   int id, dir;
//   std::string numero;
//   while (campos.Siguiente("+CLCC:"))
//     if (campos.Numero(id) && campos.Numero(dir) && ...) ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class TCamposAT {
 public:
  // The lines are not copied: they must outlive the iterator.
  explicit TCamposAT(const std::vector<std::string>& lineas) : lineas_(&lineas) {}
  explicit TCamposAT(std::vector<std::string>&&) = delete;

  // Moves to the next line (after the current one) that begins with `prefijo`, and stands
  // after the prefix and the blanks that follow it. "" takes the next line, whatever it holds.
  // False when no line is left; every read fails from then on.
  bool Siguiente(std::string_view prefijo);

  // A decimal integer field ("-" allowed in front): digits only, fitting in an int. Fails
  // on an empty field, a quoted one, "2a", "+5" or a value too large.
  bool Numero(int& n);
  // A field between double quotation marks, commas included; fails when it is not quoted or
  // its closing mark is missing. Nothing in the text is unescaped.
  bool Texto(std::string& s);
  // An unquoted field: the text up to the next comma (or the list's closing parenthesis),
  // trailing blanks dropped; "" for an empty field. Fails on a quoted field.
  bool TextoSinComillas(std::string& s);
  // Passes over one field: empty, unquoted, quoted or a parenthesised group.
  bool Saltar();

  // Groups "(...)" inside a line, as in ("SC",0),("PN",0): AbrirLista enters one (its
  // fields are read as usual), CerrarLista leaves it after its last field.
  bool AbrirLista();
  bool CerrarLista();

  // Whether a field (maybe empty) is left to read on the current line, or in the open list.
  bool HayMas() const;
  // The current line from the position on, untouched ("" with no current line).
  std::string_view Resto() const;
  // The current line, whole.
  std::string_view Linea() const { return linea_; }

 private:
  // Where a field that ends right before `fin` lets the reading go on: past the blanks and
  // the comma that follow it; npos when something other than a separator follows.
  size_t FinDeCampo(size_t fin) const;
  void Avanzar(size_t desde);
  size_t SaltarBlancos(size_t desde) const;

  const std::vector<std::string>* lineas_;
  size_t siguiente_ = 0;    // index of the first line Siguiente() looks at
  std::string_view linea_;  // the current line
  bool en_linea_ = false;
  size_t pos_ = 0;          // start of the next field in linea_
  bool tras_coma_ = false;  // the last field ended with a comma: another one follows
  int nivel_ = 0;           // lists open
};
