// What the page does to a frame: JSON.parse of the event payload, then
// JSON.stringify when it acknowledges. One text per argument, one per line.
for (const text of process.argv.slice(2)) process.stdout.write(JSON.stringify(JSON.parse(text)) + '\n');
