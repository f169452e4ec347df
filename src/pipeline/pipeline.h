// The HLS pipeline of a camera and its supervision.
#pragma once

#include <gst/gst.h>

#include <string>

#include "config/config.h"

// The launch description of the camera's pipeline. It holds no value from the
// configuration file: the location and credentials are set as properties
// after parsing, so no url, name or path can change the pipeline's structure.
std::string hls_launch_description(const camera_t *camera);

// Seconds without media reaching the multiplexer after which a pipeline is
// torn down.
gint64 stall_limit_seconds();

// Timer callback: builds and starts the camera's pipeline. Runs once.
gboolean create_hls_pipeline(gpointer camera);

// Bus watch of a running pipeline.
gboolean bus_handler(GstBus *bus, GstMessage *message, gpointer camera);

// Ends the camera's running pipeline, if any, without a reconnect: the
// segment in progress is listed, the playlist written. The state file is
// left alone.
void pipeline_stop(camera_t *camera);
