// The question asked before a dialog with typed work is dropped by Esc, ×,
// Cancel or a click outside it: Keep editing is the default answer.
import { Modal } from './Modal';

export function DiscardDialog(props: { title: string; text: string; onKeep: () => void; onDiscard: () => void }) {
  return (
    <Modal
      title={props.title}
      onClose={props.onKeep}
      footer={
        <>
          <button onClick={props.onKeep}>Keep editing</button>
          <button className="danger" onClick={props.onDiscard}>Discard</button>
        </>
      }
    >
      <p>{props.text}</p>
    </Modal>
  );
}
