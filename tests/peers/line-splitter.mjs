// Cuts what a stream delivers in chunks into lines at their line feeds, for
// the peers that read line protocols from pipes and sockets. Each chunk is
// searched once (a line feed is one character, so none straddles two
// chunks), and an unfinished line is kept as its pieces, joined once when its
// line feed comes: a long line in many small chunks, or a burst of many short
// lines in one, costs what it holds and not its square.
export function lineSplitter(onLine) {
  let pieces = [];
  let pendingLength = 0;
  const take = (chunk) => {
    const text = chunk.toString("utf8");
    let start = 0;
    let lf;
    while ((lf = text.indexOf("\n", start)) >= 0) {
      pieces.push(text.slice(start, lf));
      const line = pieces.join("");
      pieces = [];
      pendingLength = 0;
      start = lf + 1;
      onLine(line);
    }
    if (start < text.length) {
      pieces.push(text.slice(start));
      pendingLength += text.length - start;
    }
  };
  // The length of the unfinished line, for a reader that bounds it.
  take.pendingLength = () => pendingLength;
  return take;
}
