# The Tessel Lite and Tessel Core engines (libs/ovri, velmora_tessel) for the
# separation tools.
if(TARGET velmora_tessel)
  target_link_libraries(velmora_app_core PUBLIC velmora_tessel)
endif()
