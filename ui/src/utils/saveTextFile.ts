// Hands a text to the web view as a file download, through a link clicked once and removed.
export function saveTextFile(text: string, type: string, name: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.style.display = 'none';
  document.body.appendChild(link);
  try {
    link.click();
  } finally {
    link.remove();
    // The web view reads the file after the click returns; freeing the URL at once can cut it off.
    setTimeout(() => URL.revokeObjectURL(url), 0);
  }
}
