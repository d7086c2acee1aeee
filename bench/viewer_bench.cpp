// What one refresh of the viewer's contacts list costs with 50,000 rows in the window: the
// query alone, the model's replacement of its rows (with and without a view painting them),
// and a whole refresh through the query worker, from the request to the rows received on the
// window's thread.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QHeaderView>
#include <QTableView>
#include <QTimer>
#include <QWindow>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/firebird.h"
#include "service/funciones_datos.h"
#include "service/log.h"
#include "support/firebird_isolation.h"
#include "support/program_folder.h"
#include "viewer/contactos.h"

namespace {

constexpr int kFilas = 50000;
constexpr int kHoras = 8;

// A program folder with the service's database holding kFilas contacts of the last seven
// hours (one every half second), most of them sent, a few with many attempts.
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
                 "iif(mod(:i, 10) = 0, null, current_timestamp), mod(:i, 8)); i = i + 1; end "
                 "end");
  }
  orv::test::ProgramFolder carpeta;
  orv::DbConnectParams params;
};

Entorno& Datos() {
  static Entorno e;
  return e;
}

std::vector<TFilaContacto> LeerUnaVez() {
  orv::DbConnection con = orv::DbConnection::Connect(Datos().params);
  return LeerContactos(con, kHoras);
}

// (a) The query on an open connection, rows fetched and mapped.
void BM_LeerContactos(benchmark::State& state) {
  orv::DbConnection con = orv::DbConnection::Connect(Datos().params);
  for (auto _ : state) {
    const auto filas = LeerContactos(con, kHoras);
    if (filas.size() != kFilas) state.SkipWithError("rows missing");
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
    if (n != kFilas) state.SkipWithError("rows missing");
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

// (b) The model replacing its 50,000 rows by 50,000 others: alone, with a view attached
// (hidden), and with the view shown and painted once after each replacement, as the
// window's thread does it.
enum class Vista { kNinguna, kOculta, kPintada };

void Cambios(benchmark::State& state, Vista vista) {
  const std::vector<TFilaContacto> leidas = LeerUnaVez();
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
    std::vector<TFilaContacto> filas = leidas;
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
               const std::function<void(std::shared_ptr<std::vector<TFilaContacto>>)>& usar) {
  QEventLoop bucle;
  bool bien = false;
  const auto c1 = QObject::connect(&consulta, &ConsultaContactos::Leidas, &bucle,
                                   [&](std::shared_ptr<std::vector<TFilaContacto>> filas, bool) {
                                     bien = filas->size() == kFilas;
                                     if (usar) usar(std::move(filas));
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

// (c) A refresh through the worker: Releer on the open query until the rows reach this
// thread; then the same with the rows handed to a shown model and view and painted, which is
// the whole refresh the operator sees. Wall-clock time: the work is on the worker's thread.
void Refrescos(benchmark::State& state, bool con_vista) {
  ConsultaContactos consulta;
  if (!Respuesta(consulta, [&] { consulta.Abrir(Datos().params, kHoras); }, {}))
    state.SkipWithError("opening failed");
  ModeloContactos modelo;
  QTableView view;
  Preparar(view, modelo);
  if (con_vista) Mostrar(view);
  std::function<void(std::shared_ptr<std::vector<TFilaContacto>>)> usar;
  if (con_vista) {
    usar = [&](std::shared_ptr<std::vector<TFilaContacto>> filas) {
      modelo.Cambiar(std::move(*filas));
      view.viewport()->repaint();
    };
  }
  for (auto _ : state) {
    if (!Respuesta(
            consulta, [&] { consulta.Releer(kHoras); }, usar))
      state.SkipWithError("refresh failed");
  }
}
void BM_RefrescoPorLaConsulta(benchmark::State& state) {
  Refrescos(state, false);
}
void BM_RefrescoCompleto(benchmark::State& state) {
  Refrescos(state, true);
}
BENCHMARK(BM_RefrescoPorLaConsulta)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7);
BENCHMARK(BM_RefrescoCompleto)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7);

// (d) An opening: connection made, then the query read, through the worker.
void BM_Apertura(benchmark::State& state) {
  ConsultaContactos consulta;
  for (auto _ : state) {
    if (!Respuesta(consulta, [&] { consulta.Abrir(Datos().params, kHoras); }, {}))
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
