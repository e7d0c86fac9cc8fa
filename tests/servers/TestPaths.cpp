// Anchors the test-support library; the server fixtures live beside this file.
