# The program is a stack of static libraries, one per layer, each linking only the layers below
# it and the Qt modules it needs:
#
#   decode    charsets, encoded words, text shortening            Qt Core
#   platform  sockets and TLS, keyring, D-Bus, the instance lock  + Network, D-Bus, QtKeychain
#   settings  the settings file, its values and the model
#   mail      the check: sessions, the cycle, the rows            (no Gui, no Widgets)
#   desktop   windows, dialogs, tray, icons, the start            + Gui, Widgets, Svg
#
# Qt keeps each module's headers in a folder of its own, so a layer cannot include a header of a
# module it does not link; the layers check (CheckLayers.cmake, run by every build) refuses a
# project header of a layer above, or of none. Each library exists once as the product builds it
# and, for the test suite, once more with AddressSanitizer and UBSan (mirobu_<layer>_san).

function(mirobu_apply_sanitizers target)
  target_compile_options(${target} PRIVATE ${MIROBU_SANITIZER_FLAGS})
  target_link_options(${target} PRIVATE ${MIROBU_SANITIZER_FLAGS})
endfunction()

# The suffixes of a layer's libraries: "-" for the product's (an empty list item would vanish),
# "_san" for the instrumented one.
function(mirobu_layer_variants out)
  set(variants "-")
  if(MIROBU_SANITIZERS)
    list(APPEND variants "_san")
  endif()
  set(${out} ${variants} PARENT_SCOPE)
endfunction()

# mirobu_add_layer(<layer> [BELOW <layers...>] [QT <modules...>] [LIBS <libraries...>])
function(mirobu_add_layer layer)
  cmake_parse_arguments(L "" "" "BELOW;QT;LIBS" ${ARGN})
  # Everything below, directly or through another layer, with the Qt modules that come along.
  set(reach ${L_BELOW})
  set(modules ${L_QT})
  foreach(below IN LISTS L_BELOW)
    get_property(deeper GLOBAL PROPERTY MIROBU_LAYER_REACH_${below})
    get_property(deeper_modules GLOBAL PROPERTY MIROBU_LAYER_QT_${below})
    list(APPEND reach ${deeper})
    list(APPEND modules ${deeper_modules})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  list(REMOVE_DUPLICATES modules)
  set_property(GLOBAL PROPERTY MIROBU_LAYER_REACH_${layer} ${reach})
  set_property(GLOBAL PROPERTY MIROBU_LAYER_QT_${layer} ${modules})
  set_property(GLOBAL APPEND PROPERTY MIROBU_LAYERS ${layer})

  mirobu_layer_variants(variants)
  foreach(suffix IN LISTS variants)
    string(REPLACE "-" "" suffix "${suffix}")
    set(target mirobu_${layer}${suffix})
    add_library(${target} STATIC)
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_definitions(${target} PUBLIC MIROBU_VERSION="${PROJECT_VERSION}")
    foreach(module IN LISTS L_QT)
      target_link_libraries(${target} PUBLIC Qt6::${module})
    endforeach()
    foreach(below IN LISTS L_BELOW)
      target_link_libraries(${target} PUBLIC mirobu_${below}${suffix})
    endforeach()
    target_link_libraries(${target} PUBLIC ${L_LIBS})
    if(suffix STREQUAL "_san")
      mirobu_apply_sanitizers(${target})
    endif()
  endforeach()
endfunction()

# mirobu_layer_sources(<layer> <files...>): adds sources, with the header of each, to the layer's
# libraries; a header without a source of its name is named by itself.
function(mirobu_layer_sources layer)
  set(files)
  foreach(file IN LISTS ARGN)
    get_filename_component(file "${file}" ABSOLUTE)
    list(APPEND files "${file}")
    # Each source's header goes along, so that AUTOMOC sees the classes declared there.
    string(REGEX REPLACE "\\.cpp$" ".h" header "${file}")
    if(NOT header STREQUAL file AND EXISTS "${header}")
      list(APPEND files "${header}")
    endif()
  endforeach()
  mirobu_layer_variants(variants)
  foreach(suffix IN LISTS variants)
    string(REPLACE "-" "" suffix "${suffix}")
    target_sources(mirobu_${layer}${suffix} PRIVATE ${files})
  endforeach()
  foreach(file IN LISTS files)
    set_property(GLOBAL APPEND PROPERTY MIROBU_LAYER_FILES "${layer}=${file}")
  endforeach()
endfunction()

# Writes what the layers check needs and runs it whenever a source changes.
function(mirobu_check_layers)
  get_property(layers GLOBAL PROPERTY MIROBU_LAYERS)
  get_property(entries GLOBAL PROPERTY MIROBU_LAYER_FILES)
  set(manifest "")
  set(sources "")
  foreach(layer IN LISTS layers)
    get_property(reach GLOBAL PROPERTY MIROBU_LAYER_REACH_${layer})
    get_property(modules GLOBAL PROPERTY MIROBU_LAYER_QT_${layer})
    string(REPLACE ";" "," reach "${reach}")
    string(REPLACE ";" "," modules "${modules}")
    string(APPEND manifest "layer ${layer} ${reach} ${modules}\n")
  endforeach()
  foreach(entry IN LISTS entries)
    string(APPEND manifest "file ${entry}\n")
    string(REGEX REPLACE "^[^=]*=" "" file "${entry}")
    list(APPEND sources "${file}")
  endforeach()
  set(manifest_file "${PROJECT_BINARY_DIR}/layers.txt")
  file(WRITE "${manifest_file}" "${manifest}")
  set(stamp "${PROJECT_BINARY_DIR}/layers.checked")
  add_custom_command(
      OUTPUT "${stamp}"
      COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest_file} -DSOURCE_ROOT=${PROJECT_SOURCE_DIR}/src
              -DSTAMP=${stamp} -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayers.cmake
      DEPENDS ${sources} "${manifest_file}" ${PROJECT_SOURCE_DIR}/cmake/CheckLayers.cmake
      COMMENT "Checking that each layer includes only the layers below it"
      VERBATIM)
  add_custom_target(mirobu_layers ALL DEPENDS "${stamp}")
endfunction()


# mirobu_register_test(<name> <runner> <program> [<arguments>...])
# Registers a test program with CTest, run through the test runner (tests/support/TestRunner.cpp):
# a test that failed a case fails, whatever it skipped; one that skipped a case, for want of a
# server or tool or of root, and failed none, did not run whole and is reported as skipped.
function(mirobu_register_test name runner program)
  add_test(NAME ${name} COMMAND ${runner} ${program} ${ARGN})
  # Tests never see the user's configuration, display, session bus or keyring (a test that
  # wants a bus starts its own); the locale is fixed where texts depend on it.
  set(env "LC_ALL=C.UTF-8" "LANG=C.UTF-8" "QT_QPA_PLATFORM=offscreen"
          "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/mirobu-test-no-session-bus"
          "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"
          "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  # The runner's code for a skip.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 300 SKIP_RETURN_CODE 77)
endfunction()

# mirobu_add_test(<name> SOURCES <files...> [LAYER <layer>] [LIBS <libs...>] [LABELS <labels...>]
#                 [NO_SANITIZER] [GUI] [PROPERTIES <ctest properties...>])
# Builds tst_<name> against the layer it tests (desktop when none is named, the whole program)
# and registers it with CTest; with MIROBU_SANITIZERS also tst_<name>_san against the
# instrumented libraries, registered as san.<name>.
function(mirobu_add_test name)
  cmake_parse_arguments(T "NO_SANITIZER;GUI" "LAYER" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  if(NOT T_LAYER)
    set(T_LAYER desktop)
  endif()
  set(variants plain)
  if(MIROBU_SANITIZERS AND NOT T_NO_SANITIZER)
    list(APPEND variants san)
  endif()
  foreach(variant IN LISTS variants)
    if(variant STREQUAL "plain")
      set(exe tst_${name})
      set(core mirobu_${T_LAYER})
      set(support mirobu_testsupport)
      set(test_name ${name})
    else()
      set(exe tst_${name}_san)
      set(core mirobu_${T_LAYER}_san)
      set(support mirobu_testsupport_san)
      set(test_name san.${name})
    endif()
    add_executable(${exe} ${T_SOURCES})
    target_link_libraries(${exe} PRIVATE ${core} ${support} Qt6::Test ${T_LIBS})
    if(variant STREQUAL "san")
      mirobu_apply_sanitizers(${exe})
    endif()
    mirobu_register_test(${test_name} $<TARGET_FILE:mirobu-test-runner> $<TARGET_FILE:${exe}>)
    set_tests_properties(${test_name} PROPERTIES LABELS "${T_LABELS}")
    if(T_PROPERTIES)
      set_tests_properties(${test_name} PROPERTIES ${T_PROPERTIES})
    endif()
  endforeach()
endfunction()
