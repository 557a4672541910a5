# Finishes `cmake --install` once the prefix is known: the links bin/kelvanto-bin and
# bin/kelvanto to the program in the private folder, and the desktop entry with its command naming
# the installed launcher by its full path, since a desktop session's PATH often
# lacks ~/.local/bin. Run with KELVANTO_DESKTOP_ENTRY (the entry in the source
# tree), KELVANTO_INSTALL_BINDIR, KELVANTO_INSTALL_PRIVATE_DIR and
# KELVANTO_INSTALL_DATADIR set.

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

# An install folder as an absolute path: a relative prefix is taken from the
# working folder, as the installed files are.
function(kelvanto_install_folder folder out)
  if(NOT IS_ABSOLUTE "${folder}")
    set(folder "${CMAKE_INSTALL_PREFIX}/${folder}")
  endif()
  get_filename_component(folder "${folder}" ABSOLUTE)
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

kelvanto_install_folder("${KELVANTO_INSTALL_BINDIR}" kelvanto_bindir)
kelvanto_install_folder("${KELVANTO_INSTALL_PRIVATE_DIR}" kelvanto_private_dir)
kelvanto_install_folder("${KELVANTO_INSTALL_DATADIR}" kelvanto_datadir)

# Files made here are listed in the install manifest without DESTDIR, as the
# installed ones are. kelvanto-bin is the name the launcher starts; kelvanto is the
# command the help texts name, and the usage line takes the name it was started
# under.
file(RELATIVE_PATH kelvanto_target "${kelvanto_bindir}" "${kelvanto_private_dir}/kelvanto-bin")
foreach(kelvanto_name kelvanto-bin kelvanto)
  set(kelvanto_link "${kelvanto_bindir}/${kelvanto_name}")
  message(STATUS "Installing: $ENV{DESTDIR}${kelvanto_link} -> ${kelvanto_target}")
  file(CREATE_LINK "${kelvanto_target}" "$ENV{DESTDIR}${kelvanto_link}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${kelvanto_link}")
endforeach()

kelvanto_exec_argument("${kelvanto_bindir}/kelvanto-launcher" kelvanto_launcher)
file(READ "${KELVANTO_DESKTOP_ENTRY}" kelvanto_entry)
string(REPLACE "\nExec=kelvanto-launcher " "\nExec=${kelvanto_launcher} " kelvanto_installed "${kelvanto_entry}")
if(kelvanto_installed STREQUAL kelvanto_entry)
  message(FATAL_ERROR "${KELVANTO_DESKTOP_ENTRY} has no line \"Exec=kelvanto-launcher ...\"")
endif()
# Written straight to its place, so that two installs from one build tree into
# different prefixes never share a file.
set(kelvanto_destination "${kelvanto_datadir}/applications/kelvanto.desktop")
message(STATUS "Installing: $ENV{DESTDIR}${kelvanto_destination}")
file(WRITE "$ENV{DESTDIR}${kelvanto_destination}" "${kelvanto_installed}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${kelvanto_destination}")
