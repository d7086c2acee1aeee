// The viewer's main window: the contacts of the last hours, refreshed by a timer, with
// the connection state, the service state and the way to the configuration window.
#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "viewer/ajustes.h"
#include "viewer/lista_contactos.h"
#include "viewer/origen_config.h"

class ConsultaContactos;
class ModeloContactos;
class TArribaAbajo;
class TEnlace;
class TFormConfig;

class TFormMain : public QWidget, public TOrigenConfig {
  Q_OBJECT
 public:
  explicit TFormMain(QWidget* parent = nullptr);  // FormCreate
  ~TFormMain() override;

  // The database server and path in use, as written in the viewer's ini file (compared
  // in lower case where the name matters), and the last text of a service poller.
  const std::string& Servidor() const override { return servidor_; }
  const std::string& Ruta() const override { return ruta_; }
  const std::string& EstadoServicio() const override { return estado_servicio_; }

  QLabel* Label_estado;
  QLabel* label_estado_servicio;
  // What the viewer's ini file holds that it cannot take as written, below the grid; hidden
  // while there is nothing to tell. The status line above is rewritten at every refresh.
  QLabel* label_ajustes;
  QLabel* Label25;
  QLineEdit* ehoras;
  TArribaAbajo* horas;
  QLabel* Label1;
  QTableView* contactos;
  TEnlace* label_config;
  QPushButton* BSalir;
  QTimer* TimerRefresco;
  // A refresh asked for by the database (a contact changed), at most every
  // kEntreAvisos after the previous one began; single shot.
  QTimer* TimerAviso;

  // How the window asks and tells; tests put their own in place of the dialogs.
  ::Preguntar preguntar;
  std::function<int(const std::string& texto, int icono, int botones)> mostrar_mensaje;

  ModeloContactos* Modelo() const { return modelo_; }
  TFormConfig* FormConfig() const { return form_config_; }
  // The query's parameter: the hours shown, negated.
  int h() const { return h_; }
  // A request to the query is on its way (its answer will come).
  bool Ocupada() const { return !pendientes_.empty(); }
  ConsultaContactos* Consulta() const { return consulta_; }
  // The last answer applied: whether it read the whole window, how many rows it fetched and
  // whether it replaced every row of the grid.
  struct Lectura {
    bool ventana = false;
    size_t leidas = 0;
    bool completa = false;
  };
  const Lectura& UltimaLectura() const { return ultima_lectura_; }

  void TimerRefrescoTimer();
  void horasChangingEx(int nuevo);
  void ehorasChange(const QString& texto);
  void label_configClick();
  void BSalirClick();
  // Starts a service poller for `servidor_poll` whose texts reach both windows.
  void ConsultarEstadoServicio(const std::string& servidor_poll) override;
  // A poller's text: kept as the last one, shown in both windows (here only once final).
  void TextoServicio(const QString& texto, bool final);
  // Through `mostrar_mensaje`.
  int Avisar(const std::string& texto, int icono, int botones) override;

 protected:
  void resizeEvent(QResizeEvent* e) override;  // FormResize

 private:
  enum class Origen { kRefresco, kSelector };
  // What the operator looks at, by row (time and ID), so that it survives a refresh.
  struct Vista {
    bool arriba = true;  // scrolled to the top: new rows come into sight there
    std::optional<std::pair<orv::DbTimestamp, int64_t>> primera;  // first visible row
    int desfase = 0;  // pixels of it above the grid's top edge
    std::optional<std::pair<orv::DbTimestamp, int64_t>> actual;
    int columna = 0;
    bool seleccionada = false;
  };
  Vista GuardarVista() const;
  void RestaurarVista(const Vista& v, bool reemplazadas);
  void Aplicar(std::shared_ptr<TCambiosContactos> cambios, bool apertura);
  void Leidas(size_t filas, bool apertura);
  void Fallo(const QString& texto, bool apertura);
  void Releer();
  void Cambiaron();
  void ProgramarAviso();
  void FinTick();
  void Estado(const QString& texto, const QColor& color);
  void Disponer();
  void RevisarAjustes();

  std::string servidor_;
  std::string ruta_;
  std::string estado_servicio_;
  ModeloContactos* modelo_;
  ConsultaContactos* consulta_;
  TFormConfig* form_config_ = nullptr;
  int h_ = -8;
  bool abierta_ = false;
  size_t filas_apertura_ = 0;  // row count of the last opening
  Lectura ultima_lectura_;
  std::deque<Origen> pendientes_;  // requests awaiting their answer, in order
  bool en_tick_ = false;           // a refresh began and has not ended
  bool aviso_pendiente_ = false;   // the database spoke during it
  QElapsedTimer inicio_tick_;      // since the last refresh began
};

// Colours of the state texts.
inline const QColor kColorError{255, 0, 0};
inline const QColor kColorBien{0, 128, 0};
