# The hardening Debian builds its packages with (dpkg-buildflags with hardening=+all): fortified
# libc calls, stack protector, format checks, full RELRO with immediate binding, and a
# position-independent executable. For the programs that ship; optimized builds only, since
# fortification needs the optimizer. Sanitized and test code keep their own flags.
if(NOT WIN32)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
endif()

function(quillora_harden target)
  if(WIN32)
    return()
  endif()
  set(optimized "$<NOT:$<CONFIG:Debug>>")
  # Flags from dpkg-buildflags in CXXFLAGS may already fortify: not defined twice.
  if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    target_compile_definitions(${target} PRIVATE "$<${optimized}:_FORTIFY_SOURCE=2>")
  endif()
  target_compile_options(${target} PRIVATE
    "$<${optimized}:-fstack-protector-strong;-Wformat;-Werror=format-security>")
  target_link_options(${target} PRIVATE "$<${optimized}:LINKER:-z,relro;LINKER:-z,now>")
  # -fPIE and -pie for a program; a static library is left to the compiler's default (PIE on
  # Debian), not made -fPIC.
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
endfunction()
