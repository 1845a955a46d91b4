// Stand-in page until the real interface is packaged: asks the core for the
// application information and shows what came back.
(async () => {
  const status = document.getElementById('status');
  const reply = document.getElementById('reply');
  try {
    const info = await window.corvalith.invoke('app_info', {});
    status.textContent = 'The core answered:';
    reply.textContent = JSON.stringify(info, null, 2);
  } catch (error) {
    status.textContent = 'The core refused the call:';
    status.className = 'failed';
    reply.textContent = typeof error === 'string' ? error : JSON.stringify(error, null, 2);
  }
})();
