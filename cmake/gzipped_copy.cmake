# A file compressed as Debian compresses documentation and manual pages (gzip -9, no name or time
# inside), made by the build as `folder`/<its name>.gz, the file itself left as it is; that path
# in `out`.
function(kavelin_gzipped_copy source folder out)
  get_filename_component(name ${source} NAME)
  set(copy ${folder}/${name}.gz)
  add_custom_command(OUTPUT ${copy}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND gzip -n -9 -c -- ${source} > ${copy}
    DEPENDS ${source} VERBATIM)
  set(${out} ${copy} PARENT_SCOPE)
endfunction()
