// Camera start-up: directory, state file and the SDP probe.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include "config/config.h"

// What one SDP offers.
struct sdp_findings_t {
  int32_t has_h264 = 0;
  int32_t audio_type = AUDIO_NONE;
};

// Classifies the media of an SDP: H.264 video and the AAC payload format.
// Starts from prior so that findings accumulate as on the camera record.
sdp_findings_t classify_sdp(const GstSDPMessage *sdp, sdp_findings_t prior);

// Replaces {basedir}/{name}/state with "word\n" (atomically).
void camera_set_state(camera_t *camera, const char *word);

// Starts a probe of the camera.
void camera_connect(camera_t *camera);

// Timer callback: starts the camera again. Runs once.
gboolean camera_reconnect(gpointer camera);

// Handler of the probe element's "on-sdp" signal (streaming thread).
void rtspsrc_on_sdp(GstElement *element, GstSDPMessage *sdp, gpointer camera);

// Timer callbacks of a probe; each receives the probe element.
gboolean rtspsrc_connect_timeout(gpointer element);
gboolean stop_temp_rtspsrc(gpointer element);
gboolean remove_temp_rtspsrc(gpointer element);
