# Calls that mypy must refuse (the test python.mypy checks each line's error):
import kestrel
kestrel.homography([[0.0, 0.0]], [[0.0, 0.0]], threshold="4")  # E: threshold
kestrel.fundamental([[0.0, 0.0]], [[0.0, 0.0]], threshold=4.0, seed="1")  # E: seed
kestrel.batch("affine", [], threshold=4.0)  # E: kind
kestrel.batch("H", [], threshold=4.0, workers=2.5)  # E: workers
kestrel.homography([[0.0, 0.0]], [[0.0, 0.0]], threshold=4.0, threads=2.5)  # E: threads
kestrel.batch("H", [], threshold=4.0, threads="4")  # E: threads
m: str = kestrel.homography([[0.0, 0.0]], [[0.0, 0.0]], threshold=4.0).model  # E: model
kestrel.homography([[0.0, 0.0]], [[0.0, 0.0]], 4.0)  # E: a positional threshold
kestrel.fundamental([[0.0, 0.0]], [[0.0, 0.0]], threshold=4.0, mode="quick")  # E: mode
kestrel.batch("F", [], threshold=4.0, refine="yes")  # E: refine
n: str = kestrel.homography([[0.0, 0.0]], [[0.0, 0.0]], threshold=4.0).status  # E: status
kestrel.batch("H", [], threshold=4.0, progress="bar")  # E: progress
kestrel.homography([[0.0, 0.0]], [[0.0, 0.0]], ransacReprojThreshold=3.0)  # E: a keyword of OpenCV's
kestrel.essential([[0.0, 0.0]], [[0.0, 0.0]], [[1.0]], max_distance=1.0, mode="fast")  # E: essential has no mode
c: str = kestrel.cv.recoverPose([[1.0]], [[0.0, 0.0]], [[0.0, 0.0]])[0]  # E: the count is an int
