// The configuration window: the database server and path in use, the service's state and,
// when the service runs on this machine, its start, stop, debug mode, ini file and logs.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <string>

#include "viewer/origen_config.h"

class TEnlace;

class TFormConfig : public QDialog {
  Q_OBJECT
 public:
  // `origen` opens the window and outlives it; `parent` owns it.
  TFormConfig(TOrigenConfig& origen, QWidget* parent);

  QLabel* Label2;
  QLabel* label_servidor;
  QLabel* Label3;
  QLabel* label_ruta;
  QLabel* Label1;
  QLabel* label_servicio;
  TEnlace* label_iniciar_serv;
  TEnlace* label_detener_serv;
  TEnlace* label_ini_serv;
  QLabel* Label4;
  QLabel* label_debug;
  TEnlace* label_cambiar_debug;
  TEnlace* label_ficheros_log;
  TEnlace* label_ini_app;
  QPushButton* BCerrar;
  QTimer* Timer_serv;

  // Opens a file or folder with the desktop's handler; tests put their own in place.
  std::function<void(const std::filesystem::path&)> abrir;

  // The server and path in use (also when the main window reads new ones).
  void MostrarDatos(const std::string& servidor, const std::string& ruta);
  // A service poller's text, as the owner receives it.
  void MostrarEstadoServicio(const QString& texto);

  void FormShow();
  void FormActivate();
  void BCerrarClick() { close(); }
  void label_iniciar_servClick();
  void label_detener_servClick();
  void label_cambiar_debugClick();
  void label_ini_servClick();
  void label_ini_appClick();
  void label_ficheros_logClick();
  void Timer_servTimer();

  // Client area at design.
  static constexpr int kAncho = 537, kAlto = 321;

 protected:
  void showEvent(QShowEvent* e) override;
  void changeEvent(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  std::string Servidor() const { return label_servidor->text().toStdString(); }
  void RefrescarEstado(const std::string& servidor);
  void HabilitarEnlaces();
  void Controlar(bool (*operacion)(const std::string&, const std::string&));
  void Abrir(const std::filesystem::path& destino, bool carpeta);

  TOrigenConfig& origen_;
};
