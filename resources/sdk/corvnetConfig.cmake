# corvnet's CMake package. find_package(corvnet) gives the imported target corvnet::corvnet
# for the consumer's architecture (x86 or x64, from its pointer size): the shared library,
# its import library (corvnet.lib for the MSVC toolchain, libcorvnet.dll.a for mingw) and
# the include directory. An SDK installed without that architecture is not found.
get_filename_component(_corvnet_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(_corvnet_arch x64)
else()
    set(_corvnet_arch x86)
endif()
if(MSVC)
    set(_corvnet_implib "${_corvnet_prefix}/lib/${_corvnet_arch}/corvnet.lib")
else()
    set(_corvnet_implib "${_corvnet_prefix}/lib/${_corvnet_arch}/libcorvnet.dll.a")
endif()
if(NOT EXISTS "${_corvnet_implib}")
    set(corvnet_FOUND FALSE)
    set(corvnet_NOT_FOUND_MESSAGE "this corvnet SDK has no ${_corvnet_arch} build")
    return()
endif()
if(NOT TARGET corvnet::corvnet)
    add_library(corvnet::corvnet SHARED IMPORTED)
    set_target_properties(corvnet::corvnet PROPERTIES
        IMPORTED_LOCATION "${_corvnet_prefix}/bin/${_corvnet_arch}/corvnet.dll"
        IMPORTED_IMPLIB "${_corvnet_implib}"
        INTERFACE_INCLUDE_DIRECTORIES "${_corvnet_prefix}/include")
endif()
set(corvnet_RUNTIME_DIR "${_corvnet_prefix}/bin/${_corvnet_arch}")
unset(_corvnet_prefix)
unset(_corvnet_arch)
unset(_corvnet_implib)
