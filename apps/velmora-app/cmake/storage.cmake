# The storage drive and media library commands (src/commands/storage): drive
# registration and listing, purposes, probes and details on the disk layer,
# the run index, directory listing and audio metadata.
target_link_libraries(velmora_app_core PUBLIC velmora_drive_store platform_disk velmora_audio)
