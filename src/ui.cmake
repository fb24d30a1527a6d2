# The Qt program VEL_App and the widget library its tests share.
find_package(Qt6 REQUIRED COMPONENTS Widgets DBus Svg)
set(CMAKE_AUTOMOC ON)

add_library(velui STATIC
  ui/main/Main.cpp
  ui/main/MainMenus.cpp
  ui/main/MainDialogs.cpp
  ui/menus/VEL_Menu.cpp
  ui/child/ChildWin.cpp
  ui/messages/MessageWin.cpp
  ui/main/StatusBarWidget.cpp
  ui/channels/QZ_Channels.cpp
  ui/fdi/QZ_Signals.cpp
  ui/fdi/FDIWin.cpp
  ui/child/ColorButton.cpp
  ui/info/InfoWin.cpp
  ui/text/TextWin.cpp
  ui/text/RawWin.cpp
  ui/stability/StabilityWin.cpp
  ui/text/TextSensorWin.cpp
  ui/graphic/QZ_Plot.cpp
  ui/graphic/GraphicWin.cpp
  ui/dialogs/SplashForm.cpp
  app/App_QtUiDispatcher.cpp
  ui/main/App_SleepInhibitor.cpp
  ui/dialogs/VEL_ConnectionSettings.cpp
  ui/dialogs/DialogParts.cpp
  ui/dialogs/PersistSelection.cpp
  ui/dialogs/ChannelSelection.cpp
  ui/dialogs/ChannelColorName.cpp
  ui/dialogs/DigitalInputName.cpp
  ui/dialogs/Linearcombinations.cpp
  ui/dialogs/FolderSelection.cpp
  ui/dialogs/DebugSelection.cpp
  ui/dialogs/LocalServerSelection.cpp
  ui/dialogs/MemoryWin.cpp
  ui/dialogs/TextViewSelection.cpp
  ui/dialogs/GraphicViewSelection.cpp
  ui/dialogs/FDIViewSelection.cpp
  ui/dialogs/LogFileDefinition.cpp
)
target_include_directories(velui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(velui PUBLIC veluilogic Qt6::Widgets Qt6::DBus Qt6::Svg PRIVATE vel_warnings)

add_executable(VEL_App app/main.cpp)
target_link_libraries(VEL_App PRIVATE velui vel_warnings)
set_target_properties(VEL_App PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/app)

include(GNUInstallDirs)
install(TARGETS VEL_App RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES app/VEL_App.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES app/VEL_App.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
