# Installs the desktop entry with its command naming the installed launcher by its
# full path. Run by `cmake --install` with KELVANTO_DESKTOP_ENTRY (the entry in the
# source tree), KELVANTO_INSTALL_BINDIR and KELVANTO_INSTALL_DATADIR set.

# The launcher's path as one argument of a desktop entry's command: quoted when it
# holds a character the command line reserves, with the escapes the entry's string
# values add on top.
function(kelvanto_exec_argument path out)
  set(argument "${path}")
  if(argument MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
    string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" argument "${argument}")
    set(argument "\"${argument}\"")
  endif()
  string(REPLACE "%" "%%" argument "${argument}")
  string(REPLACE "\\" "\\\\" argument "${argument}")
  string(REPLACE "\n" "\\n" argument "${argument}")
  string(REPLACE "\t" "\\t" argument "${argument}")
  string(REPLACE "\r" "\\r" argument "${argument}")
  set(${out} "${argument}" PARENT_SCOPE)
endfunction()

if(IS_ABSOLUTE "${KELVANTO_INSTALL_BINDIR}")
  set(kelvanto_bindir "${KELVANTO_INSTALL_BINDIR}")
else()
  set(kelvanto_bindir "${CMAKE_INSTALL_PREFIX}/${KELVANTO_INSTALL_BINDIR}")
endif()
if(IS_ABSOLUTE "${KELVANTO_INSTALL_DATADIR}")
  set(kelvanto_datadir "${KELVANTO_INSTALL_DATADIR}")
else()
  set(kelvanto_datadir "${CMAKE_INSTALL_PREFIX}/${KELVANTO_INSTALL_DATADIR}")
endif()
# A relative prefix is taken from the working folder, as the installed files are.
get_filename_component(kelvanto_bindir "${kelvanto_bindir}" ABSOLUTE)
get_filename_component(kelvanto_datadir "${kelvanto_datadir}" ABSOLUTE)

kelvanto_exec_argument("${kelvanto_bindir}/kelvanto-launcher" kelvanto_launcher)
file(READ "${KELVANTO_DESKTOP_ENTRY}" kelvanto_entry)
string(REPLACE "\nExec=kelvanto-launcher " "\nExec=${kelvanto_launcher} " kelvanto_installed "${kelvanto_entry}")
if(kelvanto_installed STREQUAL kelvanto_entry)
  message(FATAL_ERROR "${KELVANTO_DESKTOP_ENTRY} has no line \"Exec=kelvanto-launcher ...\"")
endif()
# Written straight to its place (under DESTDIR for a staged install), so that two
# installs from one build tree into different prefixes never share a file.
set(kelvanto_destination "${kelvanto_datadir}/applications/kelvanto.desktop")
message(STATUS "Installing: $ENV{DESTDIR}${kelvanto_destination}")
file(WRITE "$ENV{DESTDIR}${kelvanto_destination}" "${kelvanto_installed}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${kelvanto_destination}")
