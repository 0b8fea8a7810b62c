# The core library exists once as the product builds it and, for the test suite, once more with
# AddressSanitizer and UBSan. Sources are added to both through mirobu_core_sources().

function(mirobu_core_sources)
  # Each source's header goes along, so that AUTOMOC sees the classes declared there.
  set(files)
  foreach(file IN LISTS ARGN)
    get_filename_component(file "${file}" ABSOLUTE)
    list(APPEND files "${file}")
    string(REGEX REPLACE "\\.cpp$" ".h" header "${file}")
    if(NOT header STREQUAL file AND EXISTS "${header}")
      list(APPEND files "${header}")
    endif()
  endforeach()
  foreach(target IN ITEMS mirobu_core mirobu_core_san)
    if(TARGET ${target})
      target_sources(${target} PRIVATE ${files})
    endif()
  endforeach()
endfunction()

function(mirobu_apply_sanitizers target)
  target_compile_options(${target} PRIVATE ${MIROBU_SANITIZER_FLAGS})
  target_link_options(${target} PRIVATE ${MIROBU_SANITIZER_FLAGS})
endfunction()

# mirobu_add_test(<name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>]
#                 [NO_SANITIZER] [GUI] [PROPERTIES <ctest properties...>])
# Builds tst_<name> against mirobu_core and registers it with CTest; with MIROBU_SANITIZERS also
# tst_<name>_san against the instrumented core, registered as san.<name>.
function(mirobu_add_test name)
  cmake_parse_arguments(T "NO_SANITIZER;GUI" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  set(variants plain)
  if(MIROBU_SANITIZERS AND NOT T_NO_SANITIZER)
    list(APPEND variants san)
  endif()
  foreach(variant IN LISTS variants)
    if(variant STREQUAL "plain")
      set(exe tst_${name})
      set(core mirobu_core)
      set(support mirobu_testsupport)
      set(test_name ${name})
    else()
      set(exe tst_${name}_san)
      set(core mirobu_core_san)
      set(support mirobu_testsupport_san)
      set(test_name san.${name})
    endif()
    add_executable(${exe} ${T_SOURCES})
    target_link_libraries(${exe} PRIVATE ${core} ${support} Qt6::Test ${T_LIBS})
    if(variant STREQUAL "san")
      mirobu_apply_sanitizers(${exe})
    endif()
    add_test(NAME ${test_name} COMMAND ${exe})
    # Tests never see the user's configuration, display, session bus or keyring (a test that
    # wants a bus starts its own); the locale is fixed where texts depend on it.
    set(env "LC_ALL=C.UTF-8" "LANG=C.UTF-8" "QT_QPA_PLATFORM=offscreen"
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/mirobu-test-no-session-bus"
            "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"
            "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
    # A test whose every case skipped (a server or tool it needs is missing) did not run: CTest
    # reports it as skipped, not passed.
    set_tests_properties(${test_name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 300
                         LABELS "${T_LABELS}"
                         SKIP_REGULAR_EXPRESSION "Totals: 0 passed, 0 failed, [1-9]")
    if(T_PROPERTIES)
      set_tests_properties(${test_name} PROPERTIES ${T_PROPERTIES})
    endif()
  endforeach()
endfunction()
