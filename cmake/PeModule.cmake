# Builds 32-bit PE libraries for the board CPU with the mingw-w64 i686 cross tools, as
# custom commands inside the normal build.
#
# trovix_add_pe_library(TARGET OUTPUT <file name> BASE <image base> ENTRY <decorated symbol>
#                       DEF <export .def> [RC <resource script>] [IMPORT_DEFS <.def>...]
#                       SOURCES <.cpp/.S>... [DEPENDS <files>...]
#                       [RECORD_AT <offset> RECORD <string>...])
# RECORD writes a description record of NUL-terminated strings into the PE header at
# RECORD_AT (pe_describe), ahead of the stamp.
# The library lands in the build's bin folder. Freestanding: no C run time, no symbol
# table, no time stamp from the linker; the time stamp is a hash of the linked file.


find_program(TROVIX_MINGW_CXX i686-w64-mingw32-g++)
find_program(TROVIX_MINGW_DLLTOOL i686-w64-mingw32-dlltool)
find_program(TROVIX_MINGW_WINDRES i686-w64-mingw32-windres)
find_program(TROVIX_MINGW_OBJDUMP i686-w64-mingw32-objdump)
find_program(TROVIX_MINGW_OBJCOPY i686-w64-mingw32-objcopy)

if(NOT TARGET pe_stamp)
  add_executable(pe_stamp ${CMAKE_CURRENT_LIST_DIR}/pe/pe_stamp.cpp)
  add_executable(pe_describe ${CMAKE_CURRENT_LIST_DIR}/pe/pe_describe.cpp)
endif()

# libgcc for 64-bit division and the like, without its unwind tables (no run time here
# registers them, and they would only add sections to every module).
set(TROVIX_PE_LIBGCC ${CMAKE_BINARY_DIR}/pe/libgcc_nounwind.a)
if(NOT TARGET pe_libgcc AND TROVIX_MINGW_CXX AND TROVIX_MINGW_OBJCOPY)
  execute_process(COMMAND ${TROVIX_MINGW_CXX} -print-libgcc-file-name
                  OUTPUT_VARIABLE TROVIX_MINGW_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
  add_custom_command(OUTPUT ${TROVIX_PE_LIBGCC}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/pe
    COMMAND ${TROVIX_MINGW_OBJCOPY} --remove-section=.eh_frame ${TROVIX_MINGW_LIBGCC} ${TROVIX_PE_LIBGCC}
    DEPENDS ${TROVIX_MINGW_LIBGCC} COMMENT "libgcc for the board CPU" VERBATIM)
  add_custom_target(pe_libgcc DEPENDS ${TROVIX_PE_LIBGCC})
endif()

# Frames with arrays or address-taken locals carry a guard (the global __stack_chk_guard,
# checked on return; __stack_chk_fail on a mismatch). Each module defines both: ZCMDS3's run-time
# support, or modules/stack_guard_trap.cpp for modules without one.
set(TROVIX_PE_CXXFLAGS -O2 -std=c++20 -ffreestanding -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -fno-asynchronous-unwind-tables -fstack-protector-strong
    -mno-stack-arg-probe -fno-pic -Wall -Wno-unused-parameter)

function(trovix_add_pe_library target)
  cmake_parse_arguments(P "" "OUTPUT;BASE;ENTRY;DEF;RC;RECORD_AT" "SOURCES;IMPORT_DEFS;DEPENDS;INCLUDES;RECORD" ${ARGN})
  if(NOT TROVIX_MINGW_CXX OR NOT TROVIX_MINGW_DLLTOOL OR NOT TROVIX_MINGW_WINDRES)
    message(FATAL_ERROR "mingw-w64 i686 cross tools are needed for ${target} (gcc-mingw-w64-i686)")
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${target}.pe)
  set(objects)
  set(inputs)
  set(include_flags)
  foreach(dir IN LISTS P_INCLUDES)
    list(APPEND include_flags -I${dir})
  endforeach()
  foreach(src IN LISTS P_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(stem ${src} NAME_WE)
    set(obj ${work}/${stem}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND ${TROVIX_MINGW_CXX} ${TROVIX_PE_CXXFLAGS} ${include_flags} -MD -MF ${obj}.d
              -c ${abs} -o ${obj}
      DEPENDS ${abs} ${P_DEPENDS} DEPFILE ${obj}.d
      COMMENT "Compiling ${stem} for the board CPU" VERBATIM)
    list(APPEND objects ${obj})
    list(APPEND inputs ${abs})
  endforeach()
  set(link_inputs)
  foreach(def IN LISTS P_IMPORT_DEFS)
    get_filename_component(abs ${def} ABSOLUTE)
    get_filename_component(stem ${def} NAME_WE)
    set(lib ${work}/lib${stem}.a)
    add_custom_command(OUTPUT ${lib}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND ${TROVIX_MINGW_DLLTOOL} -d ${abs} -l ${lib}
      DEPENDS ${abs} COMMENT "Import library ${stem}" VERBATIM)
    list(APPEND link_inputs ${lib})
    list(APPEND inputs ${abs})
  endforeach()
  if(P_RC)
    get_filename_component(abs ${P_RC} ABSOLUTE)
    set(res ${work}/resources.o)
    add_custom_command(OUTPUT ${res}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND ${TROVIX_MINGW_WINDRES} -O coff ${abs} -o ${res}
      DEPENDS ${abs} COMMENT "Resources of ${target}" VERBATIM)
    list(APPEND objects ${res})
    list(APPEND inputs ${abs})
  endif()
  get_filename_component(def ${P_DEF} ABSOLUTE)
  list(APPEND inputs ${def})
  set(out ${CMAKE_BINARY_DIR}/bin/${P_OUTPUT})
  set(describe)
  if(P_RECORD_AT)
    set(describe COMMAND pe_describe ${out} ${P_RECORD_AT} ${P_RECORD})
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${TROVIX_MINGW_CXX} -shared -nostdlib -o ${out} ${def} ${objects} ${link_inputs}
            ${TROVIX_PE_LIBGCC}
            -Wl,--entry,${P_ENTRY} -Wl,--fatal-warnings -Wl,--image-base,${P_BASE}
            -Wl,--section-alignment,0x1000 -Wl,--file-alignment,0x200
            -Wl,--no-insert-timestamp -Wl,--disable-auto-import -s
    ${describe}
    COMMAND pe_stamp ${out}
    DEPENDS ${objects} ${link_inputs} ${def} pe_stamp pe_describe pe_libgcc ${TROVIX_PE_LIBGCC}
    COMMENT "Linking ${P_OUTPUT}" VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out})
  set_target_properties(${target} PROPERTIES PE_FILE ${out})
endfunction()
