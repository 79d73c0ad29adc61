// The laboratory's fixed catalogue: 84 tests in eleven groups, each test one
// registry command. Most are the mobile host's; the desktop refuses them with
// its fixed codes, and the lab shows those as failed tests.
import type { Direction } from "../shell/alarm-state";

export interface LabTest {
  id: string;
  group: string;
  label: string;
  command: string;
  params?: Record<string, unknown>;
  description: string;
}

export interface LabGroup {
  name: string;
  guide: string;
  quadrant: Direction;
}

export const LAB_GROUPS: readonly LabGroup[] = [
  { name: "Capacidades", guide: "o que este aparelho diz que sabe fazer, e os erros que ele guardou", quadrant: "ps" },
  { name: "Inputs", guide: "cada sentido do aparelho, lido uma vez", quadrant: "si" },
  { name: "Ostwick", guide: "os vigias que ficam de olho nos sensores em segundo plano", quadrant: "si" },
  { name: "Brindlow", guide: "a criatura: estado, aparecer e sumir", quadrant: "ga" },
  { name: "Faltren", guide: "a sobreposição do assistente: tema, ações, contexto e chamado", quadrant: "ga" },
  { name: "Outputs", guide: "o que o aparelho devolve: vibração, luz, som, mensagem e alarme", quadrant: "ga" },
  { name: "SHARE", guide: "o que chega de outros apps e o recibo de leitura", quadrant: "ga" },
  { name: "Proximidade", guide: "rádios por perto: bluetooth, wi-fi direto e nfc", quadrant: "si" },
  { name: "Filesystem", guide: "escolher arquivos e pastas, e salvar um arquivo", quadrant: "om" },
  { name: "Media Streams", guide: "câmera e microfone ao vivo, gravação e controle", quadrant: "om" },
  { name: "Storage", guide: "a fila de saída e as métricas do cliente", quadrant: "ps" },
];

type Row = [id: string, label: string, command: string, description: string, params?: Record<string, unknown>];

const input = (kind: string): Record<string, unknown> => ({ kind });
const watch = (sensors: string[]): Record<string, unknown> => ({ sensors });
const media = (video: boolean, audio: boolean, record: boolean): Record<string, unknown> => ({ video, audio, record });
const save = (file_name: string, mime_type: string, text: string): Record<string, unknown> => ({
  file_name,
  mime_type,
  bytes_base64: btoa(text),
  mode: "save_as",
});

const ROWS: Record<string, Row[]> = {
  Capacidades: [
    ["matrix", "matriz", "get:diagnostics/matrix", "a matriz de capacidades do aparelho"],
    ["permissions-request", "pedir permissões", "run:diagnostics/permissions/request", "pede as permissões que faltam"],
    ["errors-read", "ler erros", "get:diagnostics/errors", "os erros que o lado nativo guardou"],
    ["errors-clear", "limpar erros", "run:diagnostics/errors/clear", "apaga os erros guardados no nativo"],
  ],
  Inputs: [
    ["touch", "toque", "run:diagnostics/input", "lê um toque", input("touch")],
    ["keyboard", "teclado", "run:diagnostics/input", "lê uma tecla", input("keyboard")],
    ["orientation", "orientação", "run:diagnostics/input", "lê a orientação da tela", input("orientation")],
    ["gyro", "giroscópio", "run:diagnostics/input", "lê o giroscópio", input("gyro")],
    ["accelerometer", "acelerômetro", "run:diagnostics/input", "lê o acelerômetro", input("accelerometer")],
    ["rotation", "rotação", "run:diagnostics/input", "lê o vetor de rotação", input("rotation")],
    ["motion", "movimento", "run:diagnostics/input", "lê o sensor de movimento", input("motion")],
    ["microphone", "microfone", "run:diagnostics/input", "ouve um instante", input("microphone")],
    ["camera", "câmera", "run:diagnostics/input", "tira um quadro", input("camera")],
    ["nfc-input", "nfc", "run:diagnostics/input", "lê uma etiqueta nfc", input("nfc")],
  ],
  Ostwick: [
    ["ostwick-status", "estado", "get:diagnostics/ostwick/status", "o que os vigias estão olhando"],
    ["ostwick-admin", "administrador", "run:diagnostics/device-admin/request", "pede o papel de administrador"],
    ["ostwick-camera", "câmera", "run:diagnostics/ostwick/start", "vigia a câmera", watch(["camera"])],
    ["ostwick-microphone", "microfone", "run:diagnostics/ostwick/start", "vigia o microfone", watch(["microphone"])],
    ["ostwick-gyro", "giroscópio", "run:diagnostics/ostwick/start", "vigia o giroscópio", watch(["gyro"])],
    ["ostwick-accelerometer", "acelerômetro", "run:diagnostics/ostwick/start", "vigia o acelerômetro", watch(["accelerometer"])],
    ["ostwick-rotation", "rotação", "run:diagnostics/ostwick/start", "vigia a rotação", watch(["rotation"])],
    ["ostwick-motion", "movimento", "run:diagnostics/ostwick/start", "vigia o movimento", watch(["motion"])],
    ["ostwick-nfc", "nfc", "run:diagnostics/ostwick/start", "vigia o nfc", watch(["nfc"])],
    ["ostwick-nfc-message", "mensagem nfc", "run:diagnostics/ostwick/start", "vigia mensagens nfc", watch(["nfc_message"])],
    ["ostwick-all", "todos", "run:diagnostics/ostwick/start", "vigia todos os sensores", watch(["all"])],
    ["ostwick-stop", "parar", "run:diagnostics/ostwick/stop", "para todos os vigias"],
  ],
  Brindlow: [
    ["brindlow-state", "estado", "get:brindlow/state", "onde a criatura está"],
    ["brindlow-show", "mostrar", "run:brindlow/show", "traz a criatura"],
    ["brindlow-hide", "esconder", "run:brindlow/hide", "esconde a criatura"],
  ],
  Faltren: [
    ["faltren-status", "estado", "get:faltren/status", "o estado da sobreposição"],
    ["faltren-show", "mostrar", "run:faltren/show", "mostra a sobreposição"],
    ["faltren-hide", "esconder", "run:faltren/hide", "esconde a sobreposição"],
    ["faltren-toggle", "alternar", "run:faltren/toggle", "alterna a sobreposição"],
    ["faltren-ink", "tema tinta", "run:faltren/theme", "tema tinta", { theme: "ink" }],
    ["faltren-fire", "tema fogo", "run:faltren/theme", "tema fogo", { theme: "fire" }],
    ["faltren-water", "tema água", "run:faltren/theme", "tema água", { theme: "water" }],
    ["faltren-earth", "tema terra", "run:faltren/theme", "tema terra", { theme: "earth" }],
    ["faltren-actions-1", "1 ação", "put:faltren/actions", "uma ação no anel", { actions: ["si"] }],
    ["faltren-actions-2", "2 ações", "put:faltren/actions", "duas ações no anel", { actions: ["si", "ga"] }],
    ["faltren-actions-4", "4 ações", "put:faltren/actions", "quatro ações no anel", { actions: ["si", "ps", "ga", "om"] }],
    ["faltren-context-text", "contexto", "put:faltren/context", "um texto de contexto", { text: "teste do laboratório" }],
    ["faltren-capture-start", "captura: iniciar", "run:faltren/context/capture/start", "começa a capturar o contexto"],
    ["faltren-capture-stop", "captura: parar", "run:faltren/context/capture/stop", "para a captura do contexto"],
    ["faltren-summon-start", "chamado: iniciar", "run:faltren/summon/start", "começa a ouvir o chamado"],
    ["faltren-summon-stop", "chamado: parar", "run:faltren/summon/stop", "para de ouvir o chamado"],
  ],
  Outputs: [
    ["haptic", "vibração", "run:diagnostics/output", "uma vibração curta", { kind: "haptic" }],
    ["led-si", "luz si", "run:output/signal", "acende a luz do lado si", { section: "si", kind: "led" }],
    ["signal-si", "sinal si", "#signal-si", "o sinal do lado si"],
    ["sound", "som", "run:diagnostics/output", "um som curto", { kind: "sound" }],
    ["message", "mensagem", "run:output/message", "uma mensagem de saída", { text: "intenção resolvida" }],
    ["notification", "notificação", "run:diagnostics/notification", "uma notificação de teste"],
    ["alarm", "alarme", "run:diagnostics/alarm", "um alarme de teste"],
    [
      "action-alarm",
      "alarme de ação",
      "run:output/action-alarm",
      "um alarme que pede uma direção",
      { action_id: "lab-action-alarm", reason: "teste do laboratório", visual_hint: "lab" },
    ],
    ["screen-sleep", "dormir a tela", "run:screen/sleep", "apaga a tela"],
  ],
  SHARE: [
    ["share-text", "texto", "run:diagnostics/share/simulate", "simula um texto compartilhado", { kind: "text" }],
    ["share-link", "link", "run:diagnostics/share/simulate", "simula um link compartilhado", { kind: "link" }],
    ["share-file", "arquivo", "run:diagnostics/share/simulate", "simula um arquivo compartilhado", { kind: "file" }],
    ["share-inbox", "caixa", "get:share/inbox", "o que chegou compartilhado"],
    ["share-ack", "recibo", "put:share/ack", "confirma a leitura", { ids: [] }],
  ],
  Proximidade: [
    ["ble-scan", "procurar ble", "run:diagnostics/bluetooth/scan", "procura aparelhos bluetooth"],
    ["bt-pair", "parear", "run:diagnostics/bluetooth/pair", "pareia um aparelho bluetooth"],
    ["wifi-discover", "wi-fi: procurar", "run:diagnostics/wifi-direct/discover", "procura pares wi-fi direto"],
    ["wifi-connect", "wi-fi: conectar", "run:diagnostics/wifi-direct/connect", "conecta a um par wi-fi direto"],
    ["nfc-listen", "ouvir nfc", "run:diagnostics/nfc/listen", "espera uma etiqueta nfc"],
  ],
  Filesystem: [
    ["file-one", "um arquivo", "run:input/file-picker", "escolhe um arquivo", { multiple: false }],
    ["file-many", "vários arquivos", "run:input/file-picker", "escolhe vários arquivos", { multiple: true }],
    ["dir-one", "uma pasta", "run:input/dir-picker", "escolhe uma pasta", { multiple: false }],
    ["dir-many", "várias pastas", "run:input/dir-picker", "escolhe várias pastas", { multiple: true }],
    ["save-text-default", "salvar texto", "run:output/file/save", "salva um texto", save("teste.txt", "text/plain", "quorvel")],
    [
      "save-json-default",
      "salvar json",
      "run:output/file/save",
      "salva um json",
      save("teste.json", "application/json", '{"quorvel":true}'),
    ],
    ["save-text-dir", "salvar na pasta", "run:output/file/save", "salva um texto numa pasta", save("pasta.txt", "text/plain", "quorvel")],
  ],
  "Media Streams": [
    ["media-camera", "câmera", "run:input/media-stream/start", "câmera ao vivo", media(true, false, false)],
    ["media-mic", "microfone", "run:input/media-stream/start", "microfone ao vivo", media(false, true, false)],
    ["media-both", "os dois", "run:input/media-stream/start", "câmera e microfone", media(true, true, false)],
    ["media-record-camera", "gravar câmera", "run:input/media-stream/start", "grava a câmera", media(true, false, true)],
    ["media-record-audio", "gravar áudio", "run:input/media-stream/start", "grava o microfone", media(false, true, true)],
    ["media-record-both", "gravar os dois", "run:input/media-stream/start", "grava câmera e microfone", media(true, true, true)],
    ["media-pause", "pausar", "run:input/media-stream/pause", "pausa o fluxo"],
    ["media-resume", "retomar", "run:input/media-stream/resume", "retoma o fluxo"],
    ["media-stop", "parar", "run:input/media-stream/stop", "para o fluxo"],
    ["media-status", "estado", "get:input/media-stream/status", "o estado do fluxo"],
  ],
  Storage: [
    ["outbox-input", "fila: entrada", "put:input/event", "um evento de entrada na fila", { kind: "lab", value: 1 }],
    ["outbox-output", "fila: saída", "put:output/event", "um evento de saída na fila", { kind: "lab", value: 1 }],
    ["metric", "métrica", "put:metric/client", "uma métrica do cliente", { name: "lab.metric", value: 1 }],
  ],
};

export const LAB_TESTS: readonly LabTest[] = LAB_GROUPS.flatMap((g) =>
  ROWS[g.name].map(([id, label, command, description, params]) => ({ id, group: g.name, label, command, params, description })),
);

export const QUADRANTS: Record<Direction, string> = { si: "sensores", ps: "visão geral", ga: "ações", om: "dados" };

// Each quadrant's groups, in the order the hub names them.
export const QUADRANT_GROUPS: Record<Direction, readonly string[]> = {
  si: ["Inputs", "Ostwick", "Proximidade"],
  ps: ["Capacidades", "Storage"],
  ga: ["Outputs", "Faltren", "Brindlow", "SHARE"],
  om: ["Filesystem", "Media Streams"],
};

export const firstGroupOf = (d: Direction): string => QUADRANT_GROUPS[d][0];
export const quadrantOf = (group: string): Direction | null => LAB_GROUPS.find((g) => g.name === group)?.quadrant ?? null;
