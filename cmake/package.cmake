# `cpack -G DEB` in the build folder makes the Debian package of the guard, its switch libraries,
# the tool and the manual pages. Library dependencies are found by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME kavelin-guard)
set(CPACK_PACKAGE_VENDOR Ostrane)
set(CPACK_PACKAGE_CONTACT "Ostrane <kavelin@ostrane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "undoes what the Kavelin remote-control application left muted or switched off")
set(CPACK_PACKAGE_DESCRIPTION
  "KavelinGuard is started by the Kavelin main application and outlives it: when the application\n\
ends without an orderly quit, the guard unmutes the output elements it had muted, restores the\n\
volumes it had lowered and switches Bluetooth back on. On Linux it restores the desktop's sound\n\
server (PulseAudio or PipeWire) and switches BlueZ's default adapter back on, or, with\n\
KAVELIN_SIMULATOR=1, works on a simulated audio system and Bluetooth controller, which the\n\
kavelin-sim tool sets up and shows.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The guard restores the desktop's sound server through either, and switches BlueZ's adapter
# back on (the simulator needs none of them).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, bluez")
# The package's own library is opened at run time, not linked: no shlibs file for it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
