// What one refresh of the viewer's contacts list costs with 50,000 rows in the window: the
// query alone, the model's replacement of its rows (with and without a view painting them),
// and whole refreshes of the main window, from the tick through the query worker to the
// painted grid, in the three ways the worker can read: the whole window answered as a whole
// list (the refresh before reads of changes; still what a reset answer costs), the whole
// window answered by its changes (the periodic whole read) and the changes alone.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QHeaderView>
#include <QTableView>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/firebird.h"
#include "platform/program_path.h"
#include "service/almacen/contactos_bd.h"
#include "service/nucleo/log.h"
#include "support/firebird_isolation.h"
#include "support/program_folder.h"
#include "viewer/contactos.h"
#include "viewer/form_main.h"

namespace {

constexpr int kFilas = 50000;
constexpr int kHoras = 8;

constexpr int kNuevasPorRefresco = 20;
constexpr int kEnviadasPorRefresco = 20;
constexpr int kSinEnviar = 40;

// A program folder with the service's database holding kFilas contacts of the last seven
// hours (one every half second), all sent but the kSinEnviar newest (those the send thread is
// still on), some after many attempts. The ID grows with age here (the newest is 1): rows
// come in any order of time and ID.
struct Entorno {
  Entorno() {
    TFLog log("MAIN");
    if (!CrearBD(log)) std::abort();
    CompruebaTablas(log);
    params.database = (carpeta.path() / "data.fdb").string();
    orv::DbConnection(orv::DbConnection::Connect(params))
        .Execute("execute block as declare i integer = 0; begin while (i < " +
                 std::to_string(kFilas) +
                 ") do begin insert into contactos (fh, puerto, ter, tel, web, intentos) values "
                 "(dateadd(-500 * :i millisecond to current_timestamp), 'COM' || (3 + mod(:i, "
                 "7)), '6001' || lpad(mod(:i, 97), 5, '0'), '6' || lpad(:i, 8, '0'), "
                 "iif(:i < " +
                 std::to_string(kSinEnviar) +
                 ", null, current_timestamp), mod(:i, 8)); i = i + 1; end end");
    for (int64_t id = kSinEnviar; id >= 1; --id) sin_enviar.push_back(id);
  }
  orv::test::ProgramFolder carpeta;
  orv::DbConnectParams params;
  std::deque<int64_t> sin_enviar;  // oldest first, as the send thread takes them
};

Entorno& Datos() {
  static Entorno e;
  return e;
}

TFilasContacto LeerUnaVez() {
  orv::DbConnection con = orv::DbConnection::Connect(Datos().params);
  const std::vector<TFilaContacto> filas = LeerContactos(con, kHoras);
  return {filas.begin(), filas.end()};
}

// (a) The query on an open connection, rows fetched and mapped.
void BM_LeerContactos(benchmark::State& state) {
  orv::DbConnection con = orv::DbConnection::Connect(Datos().params);
  for (auto _ : state) {
    const auto filas = LeerContactos(con, kHoras);
    if (filas.size() < kFilas) state.SkipWithError("rows missing");
  }
}
BENCHMARK(BM_LeerContactos)->Unit(benchmark::kMillisecond)->Repetitions(7);

// For comparison, the same rows fetched through the database layer without being mapped:
// what the engine and the layer cost by themselves.
void BM_FilasSinConvertir(benchmark::State& state) {
  orv::DbConnection con = orv::DbConnection::Connect(Datos().params);
  const std::string sql =
      "select fh, puerto, ter, tel, web, intentos from contactos where fh > dateadd(? hour to "
      "current_timestamp) order by fh desc";
  for (auto _ : state) {
    orv::DbTransaction tra = con.Begin(true);
    orv::DbCursor c = tra.Open(sql, {int64_t(-kHoras)});
    int n = 0;
    while (c.Next()) ++n;
    c.Close();
    tra.Commit();
    if (n < kFilas) state.SkipWithError("rows missing");
  }
}
BENCHMARK(BM_FilasSinConvertir)->Unit(benchmark::kMillisecond)->Repetitions(7);

// A grid set up as the window's: whole rows selected, fixed row heights, designed widths.
void Preparar(QTableView& view, ModeloContactos& modelo) {
  view.setModel(&modelo);
  view.setSelectionBehavior(QAbstractItemView::SelectRows);
  view.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  for (int c = 0; c < modelo.columnCount(); ++c)
    if (ModeloContactos::kAnchos[c] > 0) view.setColumnWidth(c, ModeloContactos::kAnchos[c]);
  view.resize(775, 388);
}

// Shows the view and lets the platform expose it, so that a repaint really paints.
void Mostrar(QTableView& view) {
  view.show();
  for (int i = 0; i < 100 && !(view.windowHandle() && view.windowHandle()->isExposed()); ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  QCoreApplication::processEvents();
  if (!view.windowHandle() || !view.windowHandle()->isExposed()) std::abort();
}

// Counts the paints of a widget, so that a refresh is timed until the event loop has painted
// the grid once, as it does for the operator (a forced repaint would be followed by a second
// one for the layout the view does after a change of rows).
struct Pinturas : QObject {
  explicit Pinturas(QWidget* w) : widget(w) { w->installEventFilter(this); }
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == widget && e->type() == QEvent::Paint) ++n;
    return false;
  }
  // Runs the event loop until the widget has been painted again.
  void Esperar() {
    const int antes = n;
    widget->update();
    while (n == antes) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  QWidget* widget;
  int n = 0;
};

// (b) The model replacing its 50,000 rows by 50,000 others: alone, with a view attached
// (hidden), and with the view shown and painted once after each replacement, as the
// window's thread does it.
enum class Vista { kNinguna, kOculta, kPintada };

void Cambios(benchmark::State& state, Vista vista) {
  const TFilasContacto leidas = LeerUnaVez();
  ModeloContactos modelo;
  std::optional<QTableView> view;
  if (vista != Vista::kNinguna) {
    view.emplace();
    Preparar(*view, modelo);
    if (vista == Vista::kPintada) Mostrar(*view);
  }
  modelo.Cambiar(leidas);
  for (auto _ : state) {
    state.PauseTiming();
    TFilasContacto filas = leidas;
    state.ResumeTiming();
    modelo.Cambiar(std::move(filas));
    if (vista == Vista::kPintada) view->viewport()->repaint();
  }
}
void BM_ModeloCambiar(benchmark::State& state) {
  Cambios(state, Vista::kNinguna);
}
void BM_ModeloCambiarConVista(benchmark::State& state) {
  Cambios(state, Vista::kOculta);
}
void BM_ModeloCambiarYPintar(benchmark::State& state) {
  Cambios(state, Vista::kPintada);
}
BENCHMARK(BM_ModeloCambiar)->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(BM_ModeloCambiarConVista)->Unit(benchmark::kMillisecond)->Repetitions(7);
BENCHMARK(BM_ModeloCambiarYPintar)->Unit(benchmark::kMillisecond)->Repetitions(7);

// Waits on the calling thread's event loop for the worker's answer to the request `pedir`
// makes; false on a failure or after 60 s.
bool Respuesta(ConsultaContactos& consulta, const std::function<void()>& pedir,
               const std::function<void(std::shared_ptr<TCambiosContactos>)>& usar = {}) {
  QEventLoop bucle;
  bool bien = false;
  const auto c1 = QObject::connect(&consulta, &ConsultaContactos::Leidas, &bucle,
                                   [&](std::shared_ptr<TCambiosContactos> cambios, bool) {
                                     bien = cambios->total >= kFilas;
                                     if (usar) usar(std::move(cambios));
                                     bucle.quit();
                                   });
  const auto c2 =
      QObject::connect(&consulta, &ConsultaContactos::Fallo, &bucle, [&] { bucle.quit(); });
  QTimer::singleShot(60000, &bucle, &QEventLoop::quit);
  pedir();
  bucle.exec();
  QObject::disconnect(c1);
  QObject::disconnect(c2);
  return bien;
}

// What the service does between two refreshes: kNuevasPorRefresco new contacts and the
// upload of kEnviadasPorRefresco waiting ones.
void Trafico(orv::DbConnection& servicio) {
  auto& sin_enviar = Datos().sin_enviar;
  for (int i = 0; i < kNuevasPorRefresco; ++i) {
    const int64_t id = orv::AsInt64(
        servicio.Query("select gen_id(gen_contactos_id, 1) from rdb$database").at(0).at(0));
    servicio.Execute(
        "insert into contactos (id, puerto, fh, ter, tel, utc) values (?, 'COM3', "
        "current_timestamp, '600111222', ?, 1)",
        {id, "6" + std::to_string(700000000 + id)});
    sin_enviar.push_back(id);
  }
  for (int i = 0; i < kEnviadasPorRefresco && !sin_enviar.empty(); ++i) {
    servicio.Execute("update contactos set web = current_timestamp, idweb = ? where id = ?",
                     {sin_enviar.front() + 1000000, sin_enviar.front()});
    sin_enviar.pop_front();
  }
}

// The main window on the bench's database, its timer stopped: the bench makes every tick.
struct Ventana {
  Ventana() {
    // Settings beside the program, as the window reads them at start and at every tick.
    orv::OverrideExecutablePath(Datos().carpeta.path() / "VisorEventos");
    Datos().carpeta.WriteFile("VisorEventos.ini",
                              "[general]\nservidor=\nruta_datos=" + Datos().params.database +
                                  "\nhoras_refresco=" + std::to_string(kHoras) + "\n");
    w = std::make_unique<TFormMain>();
    w->mostrar_mensaje = [](const std::string& texto, int, int) {
      std::fprintf(stderr, "%s\n", texto.c_str());
      return 1;
    };
    w->TimerRefresco->stop();
    w->show();
    for (int i = 0; i < 100 && !(w->windowHandle() && w->windowHandle()->isExposed()); ++i)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!Tick()) std::abort();  // the opening
  }
  // One refresh as the timer makes it, until the grid is painted; false when it failed. The
  // wait sleeps in the event loop, so this thread's CPU time is the window's work alone.
  bool Tick() {
    w->TimerRefrescoTimer();
    while (w->Ocupada()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    w->TimerRefresco->stop();
    if (!pinturas) pinturas = std::make_unique<Pinturas>(w->contactos->viewport());
    pinturas->Esperar();
    return w->Label_estado->text().startsWith("Conectado");
  }
  std::unique_ptr<TFormMain> w;
  std::unique_ptr<Pinturas> pinturas;
};

// (c) A whole refresh of the main window, worker to painted grid (the event loop's paint), while
// the service adds kNuevasPorRefresco rows and uploads kEnviadasPorRefresco between refreshes (not
// timed). Wall-clock time is the whole refresh; CPU time is this thread's, the window's: its part.
// The operator has scrolled down and selected a row, so keeping them is part of the cost.
enum class Lectura { kTodoReemplazado, kTodoPorCambios, kCambios };

void Refrescos(benchmark::State& state, Lectura lectura) {
  Ventana v;
  orv::DbConnection servicio = orv::DbConnection::Connect(Datos().params);
  v.w->contactos->selectRow(1000);
  v.w->contactos->scrollTo(v.w->Modelo()->index(990, 0), QAbstractItemView::PositionAtTop);
  v.w->Consulta()->LecturaCompletaTras(lectura == Lectura::kCambios ? std::chrono::hours(24)
                                                                    : std::chrono::hours(0));
  const int64_t seleccionada = v.w->Modelo()->Filas()[1000].id;
  double leidas = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Trafico(servicio);
    if (lectura == Lectura::kTodoReemplazado) v.w->Consulta()->Olvidar();
    state.ResumeTiming();
    if (!v.Tick()) state.SkipWithError("refresh failed");
    leidas += static_cast<double>(v.w->UltimaLectura().leidas);
  }
  const QModelIndexList filas = v.w->contactos->selectionModel()->selectedRows();
  if (filas.size() != 1 ||
      v.w->Modelo()->Filas()[static_cast<size_t>(filas[0].row())].id != seleccionada)
    state.SkipWithError("the selected row was lost");
  if (v.w->UltimaLectura().ventana != (lectura != Lectura::kCambios) ||
      v.w->UltimaLectura().completa != (lectura == Lectura::kTodoReemplazado))
    state.SkipWithError("not the read asked for");
  state.counters["filas_leidas"] = benchmark::Counter(leidas, benchmark::Counter::kAvgIterations);
  state.counters["filas_lista"] = static_cast<double>(v.w->Modelo()->rowCount());
}
BENCHMARK_CAPTURE(Refrescos, TodoReemplazado, Lectura::kTodoReemplazado)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7);
BENCHMARK_CAPTURE(Refrescos, TodoPorCambios, Lectura::kTodoPorCambios)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7);
BENCHMARK_CAPTURE(Refrescos, Cambios, Lectura::kCambios)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7);

// (c') The same three reads with a shown grid set up as the window's alone, as the figures
// before them were measured: through the query worker, the answer applied and the grid
// painted, without the rest of the window (its other widgets, the settings read at each tick).
void RefrescosRejilla(benchmark::State& state, Lectura lectura) {
  ConsultaContactos consulta;
  ModeloContactos modelo;
  QTableView view;
  Preparar(view, modelo);
  Mostrar(view);
  Pinturas pinturas(view.viewport());
  const auto aplicar = [&](std::shared_ptr<TCambiosContactos> c) {
    if (!modelo.Aplicar(std::move(*c))) consulta.Olvidar();
  };
  if (!Respuesta(
          consulta, [&] { consulta.Abrir(Datos().params, kHoras); }, aplicar))
    state.SkipWithError("opening failed");
  view.selectRow(1000);
  view.scrollTo(modelo.index(990, 0), QAbstractItemView::PositionAtTop);
  consulta.LecturaCompletaTras(lectura == Lectura::kCambios ? std::chrono::hours(24)
                                                            : std::chrono::hours(0));
  orv::DbConnection servicio = orv::DbConnection::Connect(Datos().params);
  const TListaContactos::Modo modo = lectura == Lectura::kTodoReemplazado
                                         ? TListaContactos::Modo::kReemplazar
                                         : TListaContactos::Modo::kCambios;
  for (auto _ : state) {
    state.PauseTiming();
    Trafico(servicio);
    state.ResumeTiming();
    if (!Respuesta(
            consulta, [&] { consulta.Releer(kHoras, modo); }, aplicar))
      state.SkipWithError("refresh failed");
    pinturas.Esperar();
  }
}
BENCHMARK_CAPTURE(RefrescosRejilla, TodoReemplazado, Lectura::kTodoReemplazado)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7);
BENCHMARK_CAPTURE(RefrescosRejilla, TodoPorCambios, Lectura::kTodoPorCambios)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7);
BENCHMARK_CAPTURE(RefrescosRejilla, Cambios, Lectura::kCambios)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(7);

// The database part of a read of changes alone: the window's bound, the new rows and the
// waiting ones by ID, on an open connection.
void BM_LeerCambios(benchmark::State& state) {
  orv::DbConnection con = orv::DbConnection::Connect(Datos().params);
  orv::DbConnection servicio = orv::DbConnection::Connect(Datos().params);
  TFuenteFirebird fuente(con);
  TListaContactos lista;
  lista.LecturaCompletaTras(std::chrono::hours(24));
  lista.Leer(fuente, kHoras);
  double leidas = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Trafico(servicio);
    state.ResumeTiming();
    leidas += static_cast<double>(lista.Leer(fuente, kHoras).leidas);
  }
  state.counters["filas_leidas"] = benchmark::Counter(leidas, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LeerCambios)->Unit(benchmark::kMillisecond)->Repetitions(7);

// (d) An opening: connection made, then the query read, through the worker.
void BM_Apertura(benchmark::State& state) {
  ConsultaContactos consulta;
  for (auto _ : state) {
    if (!Respuesta(consulta, [&] { consulta.Abrir(Datos().params, kHoras); }))
      state.SkipWithError("opening failed");
  }
}
BENCHMARK(BM_Apertura)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7);

}  // namespace

int main(int argc, char** argv) {
  orv::test::IsolateFromMachineServer();
  orv::PrepareFirebird();
  // A real view without a display.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Datos();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
