"""H.264 test clips for zlmp-source --h264, made by tools/zlmp-source/make-clip (ffmpeg) and
kept between runs, and what ffprobe, an independent reader, says of a file. Shared by the
process-level tests and the benchmark scenarios."""
import json
import pathlib
import shutil
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[2]
MAKE_CLIP = ROOT / "tools" / "zlmp-source" / "make-clip"
HAVE_FFMPEG = shutil.which("ffmpeg") is not None and shutil.which("ffprobe") is not None


def clip(folder, size="640x360", fps=25, gop=50, seconds=4, profile="baseline"):
    """The clip of these settings in `folder`, made on first use."""
    path = pathlib.Path(folder) / ("clip-%s-%sfps-gop%s-%ss-%s.h264" % (size, fps, gop, seconds, profile))
    subprocess.run([str(MAKE_CLIP), str(path), "--size", size, "--fps", str(fps), "--gop", str(gop),
                    "--seconds", str(seconds), "--profile", profile], check=True, timeout=120)
    return path


def probe(path):
    """ffprobe of an H.264 elementary stream: codec, profile, width, height and the frames it
    decodes ({} when it reads no video stream)."""
    out = subprocess.run(["ffprobe", "-hide_banner", "-loglevel", "error", "-f", "h264", "-count_frames",
                          "-show_entries", "stream=codec_name,profile,width,height,nb_read_frames",
                          "-of", "json", str(path)], capture_output=True, text=True, timeout=120)
    streams = json.loads(out.stdout or "{}").get("streams", [])
    if not streams:
        return {}
    s = streams[0]
    return {"codec": s.get("codec_name"), "profile": s.get("profile"), "width": s.get("width"),
            "height": s.get("height"), "frames": int(s.get("nb_read_frames", 0))}
