# The soak (soak.cpp) and what it shares with the other end-to-end benchmarks. Included by
# bench/ and, for the soak's short form in CI, by tests/: whichever comes first defines them.
include_guard(GLOBAL)

add_library(orv_bench_support STATIC ${CMAKE_CURRENT_LIST_DIR}/bench_support.cpp)
target_link_libraries(orv_bench_support PUBLIC orv_test_support)

# Calls with the database, the service, the platform, the mail server and the terminals
# failing meanwhile: every call stored once and uploaded once.
add_executable(soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp)
target_compile_definitions(soak PRIVATE
  ORV_SIMULATOR_BINARY="$<TARGET_FILE:gsm_simulator>")
target_link_libraries(soak PRIVATE orv_bench_support orv_service)
add_dependencies(soak gsm_simulator m2m_stub)
