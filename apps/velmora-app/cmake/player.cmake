# The multi-track player (src/audio) and its commands (src/commands/player):
# tracks decoded by the WAV reader and the conversion engine's decoder, played
# through the audio output layer.
target_link_libraries(velmora_app_core PUBLIC platform_audio velmora_dozozuva)
