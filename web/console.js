// emscripten library: the program's standard output as bytes, handed to the
// page as they are written (Module.onOutput(fd, bytes)), instead of lines
// decoded as UTF-8: its texts are code page 932.
mergeInto(LibraryManager.library, {
  fd_write: function (fd, iov, iovcnt, pnum) {
    var written = 0;
    for (var i = 0; i < iovcnt; i++) {
      var ptr = HEAPU32[(iov + 8 * i) >> 2];
      var len = HEAPU32[(iov + 8 * i + 4) >> 2];
      if (len > 0 && Module['onOutput']) Module['onOutput'](fd, HEAPU8.slice(ptr, ptr + len));
      written += len;
    }
    HEAPU32[pnum >> 2] = written;
    return 0;
  },
});
