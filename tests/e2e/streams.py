"""What the frames of a live stream from zlmp-source show without any clock. A viewer's
frames are (ZAV frame type, send stamp) pairs; the stamps only name the frames. zlmp-source
sends an audio frame after every video frame and an I frame every `gop` video frames, plus
one at the next frame after each key-frame request (korva asks for one when a viewer joins a
shared pull), so a stream from which nothing is missing has an audio frame after each video
frame, and an I frame at every gop-th video frame from some I frame on; the stamps of each
track rise. Missing frames break that (a gop's worth of frames dropped at once would not, but
then korva's drop policy has run, and its log says so)."""
I_FRAME, P_FRAME, AUDIO = 0xFA, 0xFB, 0xF9


def video(frames):
    return [f for f in frames if f[0] != AUDIO]


def start_of(frames):
    """The stamp of the first I frame, or None."""
    return next((ts for ft, ts in frames if ft == I_FRAME), None)


def common_start(*viewers):
    """The first I frame that every one of these viewers of one pull has: the first I frame
    of the one that started last."""
    return max(start_of(v) for v in viewers)


def since(frames, stamp):
    """The frames from the I frame stamped `stamp` on."""
    for i, (ft, ts) in enumerate(frames):
        if ft == I_FRAME and ts == stamp:
            return frames[i:]
    raise AssertionError("no I frame stamped %d" % stamp)


def problems(frames, gop):
    """What shows that frames are missing or out of order in `frames` (from an I frame on);
    [] when nothing does."""
    found = []
    for i, (ft, _) in enumerate(frames):
        if (ft == AUDIO) != (i % 2 == 1):
            found.append("frame %d (0x%02X): not the audio-after-video order" % (i, ft))
            break
    for name, track in (("video", video(frames)), ("audio", [f for f in frames if f[0] == AUDIO])):
        for i in range(1, len(track)):
            if track[i][1] <= track[i - 1][1]:
                found.append("%s frame %d: stamp %d after %d" % (name, i, track[i][1], track[i - 1][1]))
    v = video(frames)
    if len(v) >= gop and not any(all(v[p][0] == I_FRAME for p in range(o, len(v), gop)) for o in range(gop)):
        found.append("no I frame every %d video frames: I frames at %s" %
                     (gop, [p for p, f in enumerate(v) if f[0] == I_FRAME]))
    return found


def losses(frames, reference):
    """For a viewer of the same pull as `reference` (a viewer that got every frame): the runs
    of video frames it lacks, as (frames missing, type of the video frame it got next), over
    the stretch both cover; and what shows that it got a frame the reference did not, or out
    of their order."""
    order = {f: i for i, f in enumerate(reference)}
    end = reference[-1][1]
    runs, found, last = [], [], None
    ref_video = {f: i for i, f in enumerate(video(reference))}
    for f in video(frames):
        if f[1] > end:
            break
        if f not in ref_video:
            found.append("video frame %r is not the reference's" % (f,))
            continue
        i = ref_video[f]
        if last is not None and i <= last:
            found.append("video frame %r out of order" % (f,))
        elif last is not None and i > last + 1:
            runs.append((i - last - 1, f[0]))
        last = i
    prev = -1
    for f in frames:
        if f[1] > end:
            break
        i = order.get(f)
        if i is None:
            found.append("frame %r is not the reference's" % (f,))
        elif i <= prev:
            found.append("frame %r out of order" % (f,))
        else:
            prev = i
    return runs, found
